// Writing a catalogue back in its own format, so that a copy kept on disk is read by the same `Parse`
// as a download.
#pragma once

#include <string>

#include "base/error.h"
#include "catalog/artifact.h"

namespace qrl::catalog {

// The catalogue as one line of JSON that `Parse` reads back to the same values. Fails only when a
// source's rule text is not JSON, which a parsed catalogue never holds.
Expected<std::string> Serialize(const Artifact& artifact);

}  // namespace qrl::catalog
