// The export's options, in "--name=value" or "--name value" form.
#include "app/export_options.hpp"

#include <string_view>

#include "export/set_writers.hpp"

namespace ipsnare::app {

namespace {

// An nft set lives inside a table, here one of the program's own, so this short name cannot clash
// with another table's set.
constexpr const char* kDefaultNftSet = "blacklist";
// ipset names are global to the host: the program's name goes first.
constexpr const char* kDefaultIpset = "ipsnare-blacklist";

// Splits "a,b,,c" at commas, empty parts dropped.
std::vector<std::string_view> commaParts(std::string_view text) {
  // The parts are views into the caller's text and own nothing, so that text must outlive them.
  std::vector<std::string_view> parts;
  while (!text.empty()) {
    const auto comma = text.find(',');
    // A comma at position 0 means an empty part, which is skipped. Without a comma, substr(0,
    // npos) takes all the rest and the next line ends the loop. "a,b,,c" gives a, b, nothing, then
    // c; "a," gives a and ends on the emptied text.
    if (comma != 0) parts.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return parts;
}

// Stores one option that carries a value. A name that matches no branch is refused here, so this
// is also where misspelt options end up. Given twice, --format, --to, --table and --set keep the
// last value, while --keep-open adds to what is there.
Status setOption(ExportOptions& options, std::string_view name, const std::string& value,
                 bool& tableGiven) {
  if (name == "--format") {
    if (value != "txt" && value != "json" && value != "yaml")
      return fail("--format=" + value + ": the format is txt, json or yaml");
    options.format = value;
  } else if (name == "--to") {
    if (value == "cidr")
      options.form = SetForm::Cidr;
    else if (value == "nft")
      options.form = SetForm::Nft;
    else if (value == "ipset")
      options.form = SetForm::Ipset;
    else
      return fail("--to=" + value + ": the form is cidr, nft or ipset");
  } else if (name == "--keep-open") {
    // An empty value has no parts and adds nothing. One bad part refuses the whole option; the
    // parts already appended do no harm, as the caller then drops the options and returns only the
    // error.
    for (const std::string_view part : commaParts(value)) {
      const auto prefix = exporter::parsePrefix(part);
      if (!prefix)
        return fail("--keep-open: \"" + std::string(part) +
                    "\" is no IPv4 address or CIDR block (such as 198.51.100.7 or "
                    "198.51.100.0/24)");
      options.keepOpen.push_back(*prefix);
    }
  } else if (name == "--table" || name == "--set") {
    if (!exporter::isSetName(value))
      return fail(std::string(name) + "=" + value +
                  ": a name starts with a letter and holds letters, digits, \"_\" and \"-\", "
                  "at most " +
                  std::to_string(exporter::kMaxSetNameLength) + " characters");
    (name == "--table" ? options.table : options.set) = value;
    // options.table holds its default from the start, so its value cannot tell whether the option
    // was given. With this flag even "--table=ipsnare" is refused for a form without tables.
    if (name == "--table") tableGiven = true;
  } else {
    return fail("unknown option " + std::string(name));
  }
  return {};
}

}  // namespace

// An explicit format beats the file's own ending: with --format=yaml, "hosts.txt" becomes
// "list.yaml". Otherwise the name passes through unchanged.
std::string ExportOptions::listName(const std::string& fileName) const {
  return format ? "list." + *format : fileName;
}

// Works in two passes: the loop takes the arguments one by one and stops at the first error, then
// the checks after it compare options with each other. Their order on the command line therefore
// does not matter: "--table=x --to=nft" is as good as the reverse.
Result<ExportOptions> readExportOptions(std::span<char* const> args) {
  ExportOptions options;
  bool tableGiven = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Reading goes on after --help, so a later unknown option is still reported as an error
    // instead of being hidden by the help.
    if (arg == "--help") {
      options.help = true;
      continue;
    }
    if (arg == "--allow-wide") {
      options.allowWide = true;
      continue;
    }
    // A lone "-" is standard input, not an option, and must be caught before the code below takes
    // it for one. A second list is refused even when it repeats the first.
    if (arg == "-" || !arg.starts_with('-')) {
      if (options.input)
        return fail("more than one list given: " + *options.input + ", " + std::string(arg));
      options.input = std::string(arg);
      continue;
    }
    // The split is at the first "=", so a value may itself contain "=". Without one, the name is
    // the whole argument.
    const auto equals = arg.find('=');
    const std::string_view name = arg.substr(0, equals);
    std::string value;
    if (equals != std::string_view::npos) {
      value = std::string(arg.substr(equals + 1));
    } else if (name == "--format" || name == "--to" || name == "--keep-open" || name == "--table" ||
               name == "--set") {
      // Only the names listed here take the next argument; an unknown option leaves its neighbour
      // alone and is refused by setOption. The increment steps past the value, which the loop
      // would otherwise read as the list's name.
      if (i + 1 == args.size()) return fail(std::string(name) + " needs a value");
      value = args[++i];
    }
    if (auto set = setOption(options, name, value, tableGiven); !set) return fail(set.error());
  }
  // Help skips the checks below, so "--help --table=x" still answers with the help. The set's name
  // may be left empty in that case.
  if (options.help) return options;
  if (options.input == "-" && !options.format)
    return fail("standard input needs --format=txt, json or yaml");
  if (tableGiven && options.form != SetForm::Nft) return fail("--table is for --to=nft only");
  // This must come before the default is filled in: afterwards the name is never empty, and every
  // plain cidr export would be refused.
  if (!options.set.empty() && options.form == SetForm::Cidr)
    return fail("--set is for --to=nft and --to=ipset only");
  // The default depends on the form, which is final only after the loop.
  if (options.set.empty())
    options.set = options.form == SetForm::Ipset ? kDefaultIpset : kDefaultNftSet;
  return options;
}

// The text repeats the default names of the set and the table, which are defined elsewhere; a
// change to one of them has to be made here too.
std::string exportHelpText() {
  return "Usage: ipsnare export [--to=cidr|nft|ipset] [--format=txt|json|yaml]\n"
         "                      [--keep-open=CIDR,...] [--allow-wide]\n"
         "                      [--table=NAME] [--set=NAME] [FILE | -]\n"
         "\n"
         "Writes the blacklist as a firewall set on standard output: exactly the IPv4\n"
         "addresses the list's entries cover (addresses, CIDR blocks, dotted\n"
         "wildcards), as the fewest prefixes.\n"
         "\n"
         "The list comes from FILE (its format from the name's ending: .txt, .json,\n"
         ".yaml or .yml), from standard input (-, with --format), or without either\n"
         "from the branch of the trap's own settings: GIT_REPO, GIT_USER, GIT_PASS,\n"
         "GIT_BRANCH and REPO_FILE, from the environment or a .env file in the\n"
         "working directory. Only the list file is fetched, into a temporary folder\n"
         "that is removed afterwards.\n"
         "\n"
         "  --to=cidr     one prefix a line (the default)\n"
         "  --to=nft      a script for nft -f: the interval set NAME (--set, default\n"
         "                blacklist) in the table inet NAME (--table, default\n"
         "                ipsnare), made where missing, flushed and filled in one\n"
         "                transaction\n"
         "  --to=ipset    a script for ipset restore: a temporary set filled and\n"
         "                swapped with the hash:net set NAME (--set, default\n"
         "                ipsnare-blacklist)\n"
         "  --format      the list's format, instead of the name's ending\n"
         "  --keep-open   addresses and CIDR blocks never put in the set, besides\n"
         "                0.0.0.0/8, 10.0.0.0/8, 127.0.0.0/8, 169.254.0.0/16,\n"
         "                172.16.0.0/12 and 192.168.0.0/16, which never are\n"
         "  --allow-wide  accept entries shorter than /8 or covering every address\n"
         "\n"
         "An entry shorter than /8 or covering everything, one that stands for more\n"
         "than 1,000,000 prefixes, and an entry with \"/\" that is no CIDR block are\n"
         "refused, naming the entry. On any error nothing is written to standard\n"
         "output, so \"ipsnare export --to=nft | nft -f -\" never loads half a set.\n"
         "\n"
         "Exit status: 0 written, 64 a mistake on the command line, 65 a list refused,\n"
         "66 a list file that cannot be read, 69 the remote failed, 74 the output\n"
         "could not be written, 78 a mistake in the settings.\n";
}

}  // namespace ipsnare::app
