#pragma once

// The journal as the payments use it: an attempt in flight, and recovery.
#include "journal/JournalDirectory.h"  // IWYU pragma: export
#include "journal/PaymentInFlight.h"   // IWYU pragma: export
#include "journal/PaymentRecovery.h"   // IWYU pragma: export
