// The configuration folder and the two primitives every store uses: an atomic whole-file write and a
// tolerant read that sets an undecodable document aside.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_doc.h"

namespace qrl::config {

// $XDG_CONFIG_HOME, else ~/.config, joined with "Quorrel"; "./Quorrel" when neither can be named.
// The folder is not created here.
std::filesystem::path configDir();

// Where per-user secrets of the program live, apart from the configuration folder: $XDG_DATA_HOME, else
// ~/.local/share, joined with "Quorrel".
std::filesystem::path dataDir();

// Writes `bytes` to a new temporary file beside `path` and renames it over `path`, so readers see the
// old or the new document and never a part of one. The file and the folder are synced, so after a
// crash or power loss the document is the old one or the new one, never an empty one. Every file the
// program keeps is written through here.
Status writeFileAtomic(const std::filesystem::path& path, std::string_view bytes,
                       std::filesystem::perms mode);

// The same for a file that must not replace an existing one: false (and nothing written) when `path`
// exists already, so of two racing writers exactly one wins.
Expected<bool> createFileAtomic(const std::filesystem::path& path, std::string_view bytes,
                                std::filesystem::perms mode);

// Reads and decodes a JSON document with `decode`, which fills the caller's record and returns false when
// a member had the wrong type. Returns true when the file was read and decoded. A missing or unreadable
// file leaves the record alone; a document that is not JSON, or that `decode` rejects, is moved aside
// to `path` + ".bad".
bool readConfig(const std::filesystem::path& path, const std::function<bool(const Json&)>& decode);
// The same for documents that are large key-to-record maps.
bool readSortedConfig(const std::filesystem::path& path,
                      const std::function<bool(const SortedJson&)>& decode);

// Mode 0644 for ordinary documents, 0600 for those holding private data.
inline constexpr std::filesystem::perms kDocumentMode = static_cast<std::filesystem::perms>(0644);
inline constexpr std::filesystem::perms kPrivateMode = static_cast<std::filesystem::perms>(0600);

}  // namespace qrl::config
