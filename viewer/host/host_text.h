// What tovexview-host says: its --help and the meaning of the COM error codes it reports.
#pragma once

#include <string>

#include "platform/automation/com.h"

namespace tovexview_host {

// The description at the head of --help and the text after the options.
extern const char* const kDescription;
extern const char* const kHelpFooter;

// "0x80040154 (class not registered: ...)": the code, and in brackets what it means for the user of
// the host and what to do, for the codes the control, its module and the registry give; the bare
// code for any other.
std::string HResultText(HRESULT hr);

// The viewer control's module where this host's installation keeps it (beside the host's own
// folder: ../lib), or a placeholder naming the file when it is not there; for --register hints.
std::string ModuleHint();

}  // namespace tovexview_host
