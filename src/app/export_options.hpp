// The command line of "ipsnare export": where the list comes from, the form
// the set is written in, and the safety options.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "export/prefix.hpp"
#include "result/result.hpp"

namespace ipsnare::app {

enum class SetForm { Cidr, Nft, Ipset };

struct ExportOptions {
  bool help = false;
  // A file, "-" for standard input; nothing: the remote of the settings.
  std::optional<std::string> input;
  // --format: "txt", "json" or "yaml"; nothing: the file name's ending.
  std::optional<std::string> format;
  SetForm form = SetForm::Cidr;
  bool allowWide = false;
  std::vector<exporter::Prefix> keepOpen;
  std::string table = "ipsnare";  // nft
  std::string set;                // the form's default when not given

  // The name decodeBlacklist chooses the list format by.
  std::string listName(const std::string& fileName) const;
};

// Reads the arguments after "export"; the error says what is wrong.
Result<ExportOptions> readExportOptions(std::span<char* const> args);

// What "ipsnare export --help" prints.
std::string exportHelpText();

}  // namespace ipsnare::app
