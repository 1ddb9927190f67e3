// Every state file's codec, as the state-file reader meets a damaged or foreign file.
#include "LarkspireServer/Builds/BuildHistoryStore.hpp"
#include "LarkspireServer/Builds/BuildStatsStore.hpp"
#include "LarkspireServer/Catalog/DeviceMappingStore.hpp"
#include "LarkspireServer/Catalog/Project.hpp"
#include "LarkspireServer/Host/JSONFile.hpp"
#include "fuzz/FuzzInput.hpp"

namespace {
template <class T>
void decode(std::string_view text) {
  try {
    auto value = lark::makeStorageDecoder().decode<T>(text);
    (void)lark::makeStorageEncoder().encode(value);
  } catch (const std::exception&) {
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::text(data, size);
  decode<std::vector<lark::Project>>(text);
  decode<lark::DeviceMappingStore::Mappings>(text);
  decode<std::vector<tw::BuildSummary>>(text);
  decode<lark::BuildStatsStore::Table>(text);
  decode<tw::json::Json>(text);  // the settings file is read as a plain document
  return 0;
}
