#pragma once

// The SDK's libraries are built with hidden visibility: only what carries this mark is part of
// their ABI and seen by an app. Every class and function that a public header declares carries it.
#define VELTRANE_EXPORT __attribute__((visibility("default")))
