// The SDK's whole API in one include: every public header but the backends (platform/headless.h,
// platform/gtk.h, platform/qt.h), of which an app includes the one it installs, and the export mark,
// which each header includes itself. docs/api.md says what each header holds and which of its
// names are the system's own.
#pragma once

#include "veltrane/AppCoordinator.h"
#include "veltrane/Appearance.h"
#include "veltrane/AsyncOperation.h"
#include "veltrane/Bundle.h"
#include "veltrane/Bytes.h"
#include "veltrane/ClientFactory.h"
#include "veltrane/ConfigurationKey.h"
#include "veltrane/MerchantDictionary.h"
#include "veltrane/MerchantEntry.h"
#include "veltrane/Money.h"
#include "veltrane/Outcome.h"
#include "veltrane/ProcessResultDelegate.h"
#include "veltrane/RecoveredPayment.h"
#include "veltrane/Result.h"
#include "veltrane/Scoped.h"
#include "veltrane/Veltrane.h"
#include "veltrane/VeltraneParams.h"
#include "veltrane/VeltraneReturnArgs.h"
#include "veltrane/VeltraneWebViewController.h"
#include "veltrane/ViewController.h"
#include "veltrane/codes.h"
#include "veltrane/console.h"
#include "veltrane/http/Transport.h"
#include "veltrane/platform/URL.h"
#include "veltrane/platform/toolkit.h"
#include "veltrane/platform/ui.h"
#include "veltrane/platform/web.h"
