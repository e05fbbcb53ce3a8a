// SPDX-License-Identifier: Apache-2.0
#pragma once
// The page templates, built into the executable: the build turns every
// server/web/*.html into web_files.cpp, so nothing is read from disk at run
// time.

#include <span>
#include <string_view>

namespace tidewatch {

struct EmbeddedFile {
  std::string_view Name;  // base name, "index.html"
  std::string_view Bytes;
};

// Every .html file directly in server/web (sub-directories are not
// entered), in name order. Constant-initialised, so usable at any time.
extern const std::span<const EmbeddedFile> webFiles;

}  // namespace tidewatch
