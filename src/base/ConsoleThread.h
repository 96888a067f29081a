#pragma once

// Console lines off threads that must never wait for the app's sink.
namespace veltrane::internal {

// From now on this thread's lines are queued and delivered, in order, by the console thread: a slow
// sink slows none of this thread's work. Lines beyond a large backlog are counted, not kept.
void printConsoleOffThisThread();

// Returns once every line queued before the call has reached the sink.
void waitForConsoleLines();

}  // namespace veltrane::internal
