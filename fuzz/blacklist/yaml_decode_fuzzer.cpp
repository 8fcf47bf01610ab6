// Decodes any bytes as a .yaml list; whatever decodes must survive an
// encode and decode unchanged, and the quick reader for simple lists must
// agree with yaml-cpp's parser wherever it answers.
#include "blacklist/list_codecs.hpp"
#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ipsnare::blacklist;
  std::string_view content(reinterpret_cast<const char*>(data), size);
  if (auto simple = decodeSimpleYamlList(content)) {
    auto parsed = decodeYamlListWithParser(content);
    if (parsed.ok() != simple->ok())
      fuzzing::failCheck("the quick reader and the parser differ on success");
    if (parsed.ok() ? *parsed != **simple : parsed.error() != simple->error())
      fuzzing::failCheck("the quick reader and the parser differ");
  }
  auto entries = decodeBlacklist("list.yaml", content);
  if (entries) fuzzing::checkRoundTrip("list.yaml", *entries);
  return 0;
}
