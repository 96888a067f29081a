#pragma once

#include <chrono>
#include <filesystem>

#include "veltrane/RecoveredPayment.h"
#include "veltrane/VeltraneParams.h"

// Where the recovery journal lives, and what it keeps of an authorization.
namespace veltrane::internal {

// The process-wide journal directory: the app's choice, else $XDG_DATA_HOME/veltrane, else
// ~/.local/share/veltrane. Empty turns the journal off. Thread-safe.
std::filesystem::path journalDirectory();
// Installs `directory` and returns the previous one.
std::filesystem::path setJournalDirectory(std::filesystem::path directory);

// The default directory from the environment: $XDG_DATA_HOME/veltrane when XDG_DATA_HOME is an
// absolute path, else $HOME/.local/share/veltrane (HOME from the environment, else the user
// database); empty when there is no home.
std::filesystem::path defaultJournalDirectory();

// The entry for `request`: its order and `now`, nothing of its card data.
JournalEntry journalEntryFor(const VeltraneParams& request, std::chrono::system_clock::time_point now);

}  // namespace veltrane::internal
