// Batched object reads and exact commit writes over the runner.
#include "git/object_batch.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <map>

#include "git/ref_steps.hpp"

namespace ipsnare::git {

namespace {

// Git ends its id with a line feed, which would make isObjectId refuse it. Text without one comes
// back whole, since substr takes npos as "to the end".
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// The whole text must be one number: "12" reads as 12, while "", "-1", "12 " and a value too large
// for size_t give nothing instead of a part of it.
std::optional<std::size_t> decimal(std::string_view text) {
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// A name or value that would end a header line of the commit object.
bool fitsHeader(std::string_view text) {
  // The length 4 is spelled out because the set holds a NUL, at which a plain literal would end,
  // leaving "<" and ">" unchecked. Those two delimit the e-mail in a signature line.
  return text.find_first_of(std::string_view("\n\0<>", 4)) == std::string_view::npos;
}

}  // namespace

std::string commitTimeNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  // Zone offsets stay within a day.
  const int offset = static_cast<int>(local.tm_gmtoff / 60) % (24 * 60);
  // The sign is printed apart, so the division must see a positive number: an offset of -210
  // minutes gives 210 / 60 = 3 and 210 % 60 = 30, hence "-0330".
  const int minutes = offset < 0 ? -offset : offset;
  char zone[8];
  std::snprintf(zone, sizeof zone, "%c%02d%02d", offset < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  return std::to_string(static_cast<long long>(now)) + " " + zone;
}

GitResult<std::vector<CommitLink>> ObjectBatch::walk(budget::CycleBudget& budget,
                                                     const std::vector<ObjectId>& tips,
                                                     const std::vector<ObjectId>& seen,
                                                     std::size_t maxBytes) const {
  if (tips.empty()) return std::vector<CommitLink>{};
  // With --parents each line is a commit followed by its parents. --ignore-missing covers the tips
  // as well: a tip the store lacks adds nothing to the walk and does not fail it.
  Step step = localStep("rev-list", {"rev-list", "--parents", "--ignore-missing", "--stdin"});
  for (const ObjectId& tip : tips) {
    // Each id becomes a line of rev-list's input, where a leading "^" or "-" would change the
    // meaning, so nothing but a plain id may pass.
    if (!isObjectId(tip)) return otherFailure("rev-list: no commit id");
    step.input += tip + "\n";
  }
  for (const ObjectId& id : seen) {
    if (!isObjectId(id)) return otherFailure("rev-list: no commit id");
    step.input += "^" + id + "\n";
  }
  step.maxOutput = maxBytes;
  auto ran = runner_.check(budget, step);
  if (!ran) return ran.failure();
  std::vector<CommitLink> links;
  std::string_view out = ran->out;
  while (!out.empty()) {
    const auto end = std::min(out.find('\n'), out.size());
    std::string_view line = out.substr(0, end);
    // The last line may lack its line feed, and remove_prefix must not run past the end of the
    // view, hence both std::min calls.
    out.remove_prefix(std::min(end + 1, out.size()));
    CommitLink link;
    // The first id fills the empty `commit` and later ones become parents: "A B C" is commit A
    // with parents B and C, and a line with one id is a root commit.
    while (!line.empty()) {
      const auto space = std::min(line.find(' '), line.size());
      const std::string_view id = line.substr(0, space);
      if (!isObjectId(id)) return otherFailure("rev-list: a line that is no list of commits");
      (link.commit.empty() ? link.commit : link.parents.emplace_back()) = std::string(id);
      line.remove_prefix(std::min(space + 1, line.size()));
    }
    if (!link.commit.empty()) links.push_back(std::move(link));
  }
  return links;
}

GitResult<std::vector<ObjectInfo>> ObjectBatch::info(budget::CycleBudget& budget,
                                                     const std::vector<std::string>& names) const {
  if (names.empty()) return std::vector<ObjectInfo>{};
  Step step = localStep("cat-file", {"cat-file",
                                     "--batch-check=%(objectname) %(objecttype) "
                                     "%(objectsize)"});
  for (const std::string& name : names) {
    // Answers are matched to names by position alone. A line feed would turn one name into two
    // requests and shift each later answer onto the wrong name.
    if (name.find('\n') != std::string::npos)
      return otherFailure("cat-file: a name with a line feed");
    step.input += name + "\n";
  }
  // Room for one short line per name plus a fixed reserve: 10 names allow 10 * 256 + 4096 = 6656
  // bytes.
  step.maxOutput = names.size() * 256 + 4096;
  auto ran = runner_.check(budget, step);
  if (!ran) return ran.failure();
  std::vector<ObjectInfo> infos;
  std::string_view out = ran->out;
  for (const std::string& name : names) {
    const auto end = out.find('\n');
    if (end == std::string_view::npos) return otherFailure("cat-file: fewer answers than names");
    const std::string_view line = out.substr(0, end);
    out.remove_prefix(end + 1);
    // "<name> missing" (or "ambiguous"), else "<id> <type> <size>".
    if (line.size() > name.size() && line.substr(0, name.size()) == name &&
        line[name.size()] == ' ' && line.find(' ', name.size() + 1) == std::string_view::npos) {
      // The empty entry keeps infos[i] the answer to names[i]. A name that does not exist is a
      // result here, not a failure.
      infos.push_back({});
      continue;
    }
    // A name that is itself an id also starts its own answer, but "<id> blob 12" has a second
    // blank after the name, so it is read here and not taken as missing.
    const auto first = line.find(' ');
    const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos) return otherFailure("cat-file: an answer without a size");
    const auto size = decimal(line.substr(second + 1));
    if (!isObjectId(line.substr(0, first)) || !size)
      return otherFailure("cat-file: an answer without a size");
    infos.push_back({std::string(line.substr(0, first)),
                     std::string(line.substr(first + 1, second - first - 1)), *size});
  }
  return infos;
}

GitResult<std::vector<std::string>> ObjectBatch::read(budget::CycleBudget& budget,
                                                      const std::vector<ObjectId>& ids) const {
  if (ids.empty()) return std::vector<std::string>{};
  Step step = localStep("cat-file", {"cat-file", "--batch"});
  for (const ObjectId& id : ids) {
    if (!isObjectId(id)) return otherFailure("cat-file: no object id");
    step.input += id + "\n";
  }
  // The step sets no limit of its own, so the sum the caller checked beforehand is the only bound
  // on the memory used.
  step.maxOutput = std::numeric_limits<std::size_t>::max();
  auto ran = runner_.check(budget, step);
  if (!ran) return ran.failure();
  // "<id> <type> <size> LF <content> LF" per object.
  std::vector<std::string> contents;
  std::string_view out = ran->out;
  for (const ObjectId& id : ids) {
    const auto end = out.find('\n');
    if (end == std::string_view::npos) return otherFailure("cat-file: fewer objects than asked");
    const std::string_view header = out.substr(0, end);
    const auto last = header.rfind(' ');
    // "<id> missing" passes this test, as it starts with the id and holds a blank. It is refused
    // below, where "missing" does not read as a size.
    if (last == std::string_view::npos || header.substr(0, id.size()) != id)
      return otherFailure("cat-file: object " + id + " is missing");
    const std::size_t size = decimal(header.substr(last + 1)).value_or(SIZE_MAX);
    out.remove_prefix(end + 1);
    // The content is cut by its stated size, so it may hold line feeds and NULs. One byte more
    // than the size must be left for the closing line feed: size 5 needs the 6 bytes of "hello"
    // and LF, or the remove_prefix below would pass the end.
    if (size == SIZE_MAX || out.size() <= size)
      return otherFailure("cat-file: object " + id + " is missing or cut short");
    contents.emplace_back(out.substr(0, size));
    out.remove_prefix(size + 1);
  }
  return contents;
}

GitResult<std::vector<std::int64_t>> ObjectBatch::commitTimes(
    budget::CycleBudget& budget, const std::vector<ObjectId>& commits) const {
  if (commits.empty()) return std::vector<std::int64_t>{};
  // --no-walk keeps log to the commits named, without their ancestors.
  Step step = localStep("log", {"log", "--no-walk=unsorted", "--stdin", "--format=%H %ct"});
  for (const ObjectId& commit : commits) {
    if (!isObjectId(commit)) return otherFailure("log: no commit id");
    step.input += commit + "\n";
  }
  auto ran = runner_.check(budget, step);
  if (!ran) return ran.failure();
  // Times are looked up by id, not by position, so a commit asked for twice gets its time in both
  // places even if log prints it once.
  std::map<std::string, std::int64_t, std::less<>> named;
  for (std::string_view out = ran->out; !out.empty();) {
    const auto end = std::min(out.find('\n'), out.size());
    const std::string_view line = out.substr(0, end);
    out.remove_prefix(std::min(end + 1, out.size()));
    const auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    std::int64_t time = 0;
    const std::string_view value = line.substr(space + 1);
    // On a text that is no number from_chars leaves `time` untouched, so it stays 0.
    std::from_chars(value.data(), value.data() + value.size(), time);
    named.emplace(line.substr(0, space), time);
  }
  std::vector<std::int64_t> times;
  for (const ObjectId& commit : commits) {
    const auto found = named.find(commit);
    times.push_back(found == named.end() ? 0 : found->second);
  }
  return times;
}

GitResult<ObjectId> ObjectBatch::writeFlatTree(
    budget::CycleBudget& budget, std::vector<std::pair<std::string, ObjectId>> files) const {
  // Plain byte order is git's order here because no entry is a tree, whose name would sort as if
  // "/" followed it.
  std::sort(files.begin(), files.end());
  Step step = localStep("mktree", {"mktree", "-z"});
  for (const auto& [name, blob] : files) {
    // A "/" would name a path below the root, and a NUL would end the record early under -z.
    if (name.empty() || name.find_first_of(std::string_view("/\0", 2)) != std::string::npos ||
        name == "." || name == ".." || !isObjectId(blob))
      return otherFailure("mktree: no file name or blob id");
    step.input += "100644 blob " + blob + "\t" + name;
    // Appended as a char, because the literal "\0" would count as an empty string and add nothing.
    step.input += '\0';
  }
  // No files is a valid request, unlike in the reads above: mktree then writes the empty tree.
  auto made = runner_.check(budget, step);
  if (!made) return made.failure();
  const ObjectId id = firstLine(made->out);
  if (!isObjectId(id)) return otherFailure("mktree: no tree id");
  return id;
}

GitResult<ObjectId> ObjectBatch::writeCommit(budget::CycleBudget& budget, const ObjectId& tree,
                                             const std::vector<ObjectId>& parents,
                                             const Signature& by,
                                             const std::string& message) const {
  if (!isObjectId(tree)) return otherFailure("hash-object: no tree id");
  // Checked before any input is built: a line feed in a name could add header lines of its own,
  // such as another parent.
  if (!fitsHeader(by.name) || !fitsHeader(by.email) || !fitsHeader(by.when))
    return otherFailure("hash-object: a signature that does not fit a commit");
  const std::string signature = by.name + " <" + by.email + "> " + by.when;
  Step step = localStep("hash-object", {"hash-object", "-t", "commit", "-w", "--stdin"});
  // The header lines must come in git's order: tree, parents, author, committer. The parents keep
  // the order given, so the first stays the first parent.
  step.input = "tree " + tree + "\n";
  for (const ObjectId& parent : parents) {
    if (!isObjectId(parent)) return otherFailure("hash-object: no parent id");
    step.input += "parent " + parent + "\n";
  }
  // The empty line ends the header. The message follows as it is, with no line feed added, so the
  // same arguments give the same commit id.
  step.input += "author " + signature + "\ncommitter " + signature + "\n\n" + message;
  auto made = runner_.check(budget, step);
  if (!made) return made.failure();
  const ObjectId id = firstLine(made->out);
  if (!isObjectId(id)) return otherFailure("hash-object: no commit id");
  return id;
}

}  // namespace ipsnare::git
