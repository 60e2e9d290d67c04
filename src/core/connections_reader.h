#pragma once
// The core's connection list (GET /connections) read as it arrives: one connection at a
// time, only the members the traffic figures use, in memory that does not grow with the
// list. Everything else is checked for form and dropped.
//
// An answer that breaks off or goes wrong halfway still gives the connections read before
// it; it is not whole, and the caller decides what that is worth.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zelnor::core {

// One connection as the reader hands it on. The views hold only until the call returns.
struct ConnectionView {
    std::string_view id;
    std::int64_t upload = 0;
    std::int64_t download = 0;
    bool viaNode = false;          // the first outbound of its chains is the node
    std::string_view processPath;  // as the core gave it, unescaped; empty when none
};

// Beyond this a well-formed count is still absurd: a pebibyte on one connection.
inline constexpr std::int64_t kMaxConnectionBytes = std::int64_t{1} << 50;

class ConnectionsReader {
public:
    using Each = std::function<void(const ConnectionView&)>;

    // The largest single piece (one connection, or one other member of the answer) held
    // while the rest of it arrives; past it the reading stops there.
    static constexpr std::size_t kMaxPiece = std::size_t{1} << 20;

    ConnectionsReader(std::string nodeTag, Each each);

    // The next bytes of the answer. False once the rest cannot change what was read (the
    // answer went wrong, or a piece of it is too large): the caller may stop fetching.
    bool feed(std::string_view bytes);
    // The answer ended here, whether or not it was complete.
    void finish();

    // Every connection of the list was read (the list closed, or was null).
    bool listRead() const { return listDone_; }
    // The answer was read to its end, all of it well-formed, its list with it.
    bool whole() const { return stage_ == Stage::End && carry_.empty() && listDone_; }
    std::size_t connections() const { return count_; }
    // Figures can be drawn from it: its whole list, or the connections before it broke off.
    bool usable() const { return listDone_ || count_ > 0; }
    // Why it is not whole ("" when it is, or before finish()).
    const std::string& problem() const { return problem_; }

private:
    enum class Stage { Start, TopFirst, TopNext, ListFirst, ListNext, End, Broken };
    enum class Status { Ok, More, Bad };
    struct Cursor;

    // Reads as many whole pieces of `text` as it holds; returns the bytes used.
    std::size_t run(std::string_view text);
    Status connection(Cursor& c, ConnectionView& out);
    Status metadata(Cursor& c, std::string_view& path, bool& pathSeen);
    Status chains(Cursor& c, bool& viaNode);
    void broken(std::string why);

    std::string nodeTag_;
    Each each_;
    Stage stage_ = Stage::Start;
    std::string carry_;           // an unfinished piece, until the rest of it arrives
    std::size_t tryAgainAt_ = 0;  // carry_'s size at which to read it again
    bool listDone_ = false;
    bool listSeen_ = false;
    std::size_t count_ = 0;
    std::string problem_;
    // Unescaped copies, for the strings that held escapes; reused from one to the next.
    std::string key_, id_, path_, chain_;
};

// The file name in a process path as the core reports it: "C:\Games\cs2.exe" or
// "/opt/game/game (1000)" (the core appends the user in brackets on some systems).
std::string_view processFileNameOf(std::string_view processPath);

}  // namespace zelnor::core
