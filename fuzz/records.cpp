// The records: any text reads into each record or fails cleanly, as it reads from the parsed
// document; a record that was read writes text that reads back to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/json.h"
#include "records/records.h"

using namespace zelnor;

namespace {

template <class T>
void roundTrip(std::string_view text) {
    T first{};
    const bool read = json::read(text, first).has_value();
    // Read straight from the text as from the parsed document: the same verdict and record.
    T viaDocument{};
    auto document = json::parse(text);
    const bool readViaDocument = document && json::readValue(*document, viaDocument);
    if (read != readViaDocument || (read && json::write(first) != json::write(viaDocument))) std::abort();
    if (!read) return;
    const std::string written = json::write(first);
    T second{};
    if (!json::read(written, second) || json::write(second) != written) std::abort();
    if (json::write(first, 2).empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    roundTrip<BootstrapResponse>(text);
    roundTrip<AuthResponse>(text);
    roundTrip<LiveStatsResponse>(text);
    roundTrip<DiagnosticsResponse>(text);
    roundTrip<GameServerTarget>(text);
    return 0;
}
