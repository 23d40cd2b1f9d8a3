#include "insight/measurement.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "board.hpp"
#include "per_second.hpp"

namespace board::insight {

namespace {

constexpr std::string_view kUsualLabel = "value=";
// The measurement program's value-line format, as its symbol table names it.
constexpr const char* kFormatSymbol = "_ZN12_GLOBAL__N_1L10kValueLineE";

// The NUL-terminated text at `address` in the image's flash (at most 256
// bytes); empty outside it.
std::string text_at(Board& board, std::uint32_t address) {
    const auto flash = board.memory().flash();
    std::string out;
    for (std::uint64_t a = address; a < flash.size() && out.size() < 256 && flash[a] != 0; ++a)
        out.push_back(static_cast<char>(flash[a]));
    return out;
}

}  // namespace

std::string MeasurementFigures::label_of(std::string_view format) {
    const auto conv = format.find('%');
    if (conv == std::string_view::npos) return {};
    const std::string_view before = format.substr(0, conv);
    const auto space = before.find_last_of(' ');
    return std::string(space == std::string_view::npos ? before : before.substr(space + 1));
}

MeasurementFigures::MeasurementFigures(Board& board) : board_(board), label_(kUsualLabel) {
    if (const auto address = board.symbols().address(kFormatSymbol)) {
        const std::string label = label_of(text_at(board, *address));
        if (!label.empty()) label_ = label;
    }
    listener_ = board_.i2c_bus().add_listener([this](const BusEvent& ev) { on_bus_event(ev); });
    board_.set_application_state([this](StateVisitor& v) { visit_state(v); });
}

MeasurementFigures::~MeasurementFigures() {
    board_.i2c_bus().remove_listener(listener_);
    board_.set_application_state({});
}

void MeasurementFigures::on_bus_event(const BusEvent& ev) {
    if (ev.kind == BusEvent::Start) {
        after_start_ = true;
        return;
    }
    if (ev.kind == BusEvent::Address && after_start_ && ev.read) {
        // One more pass, in the second of its address; the board keeps that
        // second's record with its own.
        board_.note_second(ev.when);
        ++second_slot(seconds_, first_second_, dropped_, ev.when / kPicosPerSecond, Board::kKeptSeconds);
    }
    after_start_ = false;
}

std::uint64_t MeasurementFigures::passes() const {
    std::uint64_t n = dropped_;
    for (const std::uint64_t p : seconds_) n += p;
    return n;
}

std::uint64_t MeasurementFigures::passes_in(std::uint64_t second) const {
    if (second < first_second_ || second - first_second_ >= seconds_.size()) return 0;
    return seconds_[static_cast<std::size_t>(second - first_second_)];
}

void MeasurementFigures::add_to_summary(nlohmann::json& summary) const {
    summary["passes"] = passes();
    const auto per = summary.find("per_second");
    if (per == summary.end() || !per->is_array()) return;
    for (auto& s : *per)
        if (s.contains("second")) s["passes"] = passes_in(s.at("second").get<std::uint64_t>());
}

void MeasurementFigures::visit_state(StateVisitor& v) {
    v("after_start", after_start_);
    v("passes", seconds_);
    v("first_second", first_second_);
    v("dropped", dropped_);
}

void MeasurementFigures::console_byte(std::uint8_t byte, Picos when) {
    if (byte == 0x1B) {
        line_.clear();
        in_line_ = true;
        return;
    }
    if (!in_line_) return;
    line_.push_back(static_cast<char>(byte));
    if (byte == ' ') line_done(when);
    if (line_.size() > 200) in_line_ = false;
}

void MeasurementFigures::line_done(Picos when) {
    // "[H0;0 value=232500 1235000 ": temperature and altitude, ten-thousandths.
    const auto at = line_.find(label_);
    if (at == std::string::npos) return;
    // Two decimal numbers, each after optional white space, and the space
    // that ends the line (what "%lld %lld%c" reads, without scanf's cost
    // at every space of the console).
    const char* p = line_.c_str() + at + label_.size();
    char* next = nullptr;
    const long long temperature = std::strtoll(p, &next, 10);
    if (next == p) return;
    p = next;
    const long long altitude = std::strtoll(p, &next, 10);
    if (next == p) return;
    if (*next == ' ') {
        printed_.push_back({static_cast<double>(when) / static_cast<double>(kPicosPerSecond),
                            static_cast<double>(temperature) / 1e4, static_cast<double>(altitude) / 1e4});
        in_line_ = false;
    }
}

}  // namespace board::insight
