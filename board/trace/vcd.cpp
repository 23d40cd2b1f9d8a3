#include "trace/vcd.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <utility>
#include <vector>

namespace board {

namespace {

// Short identifier code for wire n from the printable characters other than
// '#' and '$' (which readers take for a time or a keyword at a token's
// start): '!', '"', '%' ... '~', then two characters, ...
std::string wire_id(std::size_t n) {
    static constexpr std::string_view kDigits =
        "!\"%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~";
    std::string id;
    do {
        id.push_back(kDigits[n % kDigits.size()]);
        n /= kDigits.size();
    } while (n-- > 0);
    return id;
}

std::string clean_name(std::string_view name, std::size_t n) {
    if (name.empty()) return "wire" + std::to_string(n);
    std::string s(name);
    for (char& c : s)
        if (std::isspace(static_cast<unsigned char>(c))) c = '_';
    return s;
}

constexpr std::size_t kTextSize = 256 * 1024;

constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The 8 decimal digits of v (< 10^8), leading zeros included, at p.
inline void eight_digits(char* p, std::uint32_t v) {
    const std::uint32_t a = v / 10000, b = v % 10000;
    const auto pair = [](char* at, std::uint32_t two) {
        at[0] = kPairs[2 * two];
        at[1] = kPairs[2 * two + 1];
    };
    pair(p, a / 100);
    pair(p + 2, a % 100);
    pair(p + 4, b / 100);
    pair(p + 6, b % 100);
}

// Writes n in decimal ending just before `end` (at least 8 characters
// before it are written to); the first character's address.
char* decimal(char* end, std::uint64_t n) {
    while (n >= 100000000) {
        end -= 8;
        eight_digits(end, static_cast<std::uint32_t>(n % 100000000));
        n /= 100000000;
    }
    const auto v = static_cast<std::uint32_t>(n);
    eight_digits(end - 8, v);
    int digits = 1;
    for (std::uint32_t bound = 10; digits < 8 && v >= bound; bound *= 10) ++digits;
    return end - digits;
}

bool before(const auto& a, const auto& b) { return a.when < b.when || (a.when == b.when && a.seq < b.seq); }

}  // namespace

VcdWriter::VcdWriter(const std::string& path) : out_(path, "VCD"), text_(kTextSize) {}

VcdWriter::~VcdWriter() {
    try {
        flush_all();
    } catch (...) {
        // A destructor must not throw; the file is as complete as it got.
    }
}

void VcdWriter::close() {
    flush_all();
    out_.close();
}

int VcdWriter::add_wire(std::string_view name, bool initial_level) {
    if (header_written_)
        throw std::logic_error("VCD wire '" + std::string(name) + "' declared after the header of '" + out_.path() +
                               "' was written");
    const std::size_t n = wires_.size();
    wires_.push_back(Wire{clean_name(name, n), wire_id(n), initial_level});
    Code code{};
    const std::string& id = wires_.back().id;
    if (id.size() > kIdMax) throw std::length_error("too many VCD wires");
    std::memcpy(code.text, id.data(), id.size());
    code.size = static_cast<std::uint8_t>(id.size());
    codes_.push_back(code);
    return static_cast<int>(n);
}

void VcdWriter::push(const Pending& p) {
    // The lane of the last change first: a model's changes come in a row.
    const auto fits = [&](const Lane& l) { return l.head == l.items.size() || l.items.back().when <= p.when; };
    if (last_lane_ < lanes_.size() && fits(lanes_[last_lane_])) {
        Lane& l = lanes_[last_lane_];
        if (l.head == l.items.size()) {
            l.items.clear();
            l.head = 0;
        }
        l.items.push_back(p);
        return;
    }
    for (std::size_t i = 0; i < lanes_.size(); ++i) {
        Lane& l = lanes_[i];
        if (!fits(l)) continue;
        if (l.head == l.items.size()) {
            l.items.clear();
            l.head = 0;
        }
        l.items.push_back(p);
        last_lane_ = i;
        return;
    }
    lanes_.emplace_back();
    lanes_.back().items.push_back(p);
    last_lane_ = lanes_.size() - 1;
}

void VcdWriter::change(int wire, bool level, Picos when) {
    if (wire < 0 || static_cast<std::size_t>(wire) >= wires_.size())
        throw std::out_of_range("VCD change for unknown wire " + std::to_string(wire));
    if (gate_.shut()) return;
    if (flushed_any_ && when <= flushed_until_) {
        ++late_;
        when = std::max(when, static_cast<Picos>(last_ns_) * 1000);
    }
    const Pending p{when, seq_++, wire, level};
    if (last_lane_ < lanes_.size()) {
        // Nearly always: the lane the last change went to.
        Lane& l = lanes_[last_lane_];
        if (l.head != l.items.size() && l.items.back().when <= when) {
            l.items.push_back(p);
            return;
        }
    }
    push(p);
}

std::vector<std::pair<Picos, VcdWriter::Change>> VcdWriter::sorted_pending() const {
    std::vector<Pending> all;
    for (const Lane& l : lanes_) all.insert(all.end(), l.items.begin() + static_cast<std::ptrdiff_t>(l.head), l.items.end());
    std::sort(all.begin(), all.end(), [](const Pending& a, const Pending& b) { return before(a, b); });
    std::vector<std::pair<Picos, Change>> out;
    out.reserve(all.size());
    for (const Pending& p : all) out.emplace_back(p.when, Change{p.wire, p.level});
    return out;
}

void VcdWriter::restore_pending(const std::vector<std::pair<Picos, Change>>& changes) {
    lanes_.clear();
    last_lane_ = 0;
    for (const auto& [when, c] : changes) {
        if (c.wire >= 0 && static_cast<std::size_t>(c.wire) < wires_.size()) push(Pending{when, seq_++, c.wire, c.level});
    }
}

void VcdWriter::grow(std::size_t n) {
    spill();
    if (text_.size() < n) text_.resize(n);
}

void VcdWriter::spill() {
    if (used_ == 0) return;
    out_.write_through(std::string_view(text_.data(), used_));
    used_ = 0;
}

void VcdWriter::write_time(std::uint64_t ns) {
    room(32);
    char buf[32];
    char* end = buf + sizeof buf;
    char* p = decimal(end, ns);
    *--p = '#';
    char* to = text_.data() + used_;
    const auto n = static_cast<std::size_t>(end - p);
    std::memcpy(to, p, n);
    to[n] = '\n';
    used_ += n + 1;
}

void VcdWriter::write_header() {
    header_written_ = true;
    std::string h = "$version norvale board model $end\n$timescale 1 ns $end\n";
    // Each '.' in a wire's name opens a scope: "i2c1.scl" is wire scl in
    // scope i2c1 within board. Scopes come in the order their first wire was
    // declared, each with all of its wires and scopes.
    struct Scope {
        std::string name;
        std::vector<std::size_t> wires;
        std::vector<Scope> children;
    };
    Scope top{"board", {}, {}};
    std::vector<std::string> leaf(wires_.size());
    for (std::size_t i = 0; i < wires_.size(); ++i) {
        Scope* at = &top;
        std::string_view rest = wires_[i].name;
        for (std::size_t dot = rest.find('.'); dot != std::string_view::npos; dot = rest.find('.')) {
            const std::string part(rest.substr(0, dot));
            rest.remove_prefix(dot + 1);
            if (part.empty()) continue;
            auto child = std::find_if(at->children.begin(), at->children.end(), [&](const Scope& c) { return c.name == part; });
            if (child == at->children.end()) {
                at->children.push_back(Scope{part, {}, {}});
                child = at->children.end() - 1;
            }
            at = &*child;
        }
        leaf[i] = rest.empty() ? "wire" + std::to_string(i) : std::string(rest);
        at->wires.push_back(i);
    }
    const auto emit_scope = [&](const auto& self, const Scope& sc) -> void {
        h += "$scope module " + sc.name + " $end\n";
        for (const std::size_t i : sc.wires) h += "$var wire 1 " + wires_[i].id + ' ' + leaf[i] + " $end\n";
        for (const Scope& c : sc.children) self(self, c);
        h += "$upscope $end\n";
    };
    emit_scope(emit_scope, top);
    h += "$enddefinitions $end\n";
    emit(h);
    last_ns_ = 0;
    if (from_ns_ == 0) write_dump(0);
}

void VcdWriter::write_dump(std::uint64_t ns) {
    dumped_ = true;
    std::string h = '#' + std::to_string(ns) + "\n$dumpvars\n";
    for (const auto& w : wires_) h += (w.level ? '1' : '0') + w.id + '\n';
    h += "$end\n";
    emit(h);
    last_ns_ = ns;
}

void VcdWriter::set_window(Picos from, Picos until) {
    if (header_written_) throw std::logic_error("VCD window of '" + out_.path() + "' set after its header was written");
    if (until < from) throw std::invalid_argument("VCD window of '" + out_.path() + "' ends before it begins");
    from_ns_ = from / 1000;
    until_ns_ = until == kNever ? ~std::uint64_t{0} : until / 1000;
}

void VcdWriter::comment(Picos when, std::string_view text) {
    flush_until(when);
    const std::uint64_t ns = when / 1000;
    if (!dumped_ || ns > until_ns_) return;
    if (ns != last_ns_) {
        write_time(ns);
        last_ns_ = ns;
    }
    emit("$comment ");
    emit(text);
    emit(" $end\n");
    spill();
}

[[gnu::always_inline]] inline void VcdWriter::take(const Pending& p) {
    const std::uint64_t ns = p.when / 1000;
    if (ns != group_ns_ && !group_.empty()) write_group(group_ns_);
    group_ns_ = ns;
    if (group_.empty()) {  // nearly always: one change in its nanosecond
        slot_[static_cast<std::size_t>(p.wire)] = 0;
        group_.push_back(Change{p.wire, p.level});
        return;
    }
    std::int32_t& slot = slot_[static_cast<std::size_t>(p.wire)];
    if (slot < 0) {
        slot = static_cast<std::int32_t>(group_.size());
        group_.push_back(Change{p.wire, p.level});
    } else {
        group_[static_cast<std::size_t>(slot)].level = p.level;
    }
}

void VcdWriter::write_group(std::uint64_t ns) {
    for (const Change& c : group_) slot_[static_cast<std::size_t>(c.wire)] = -1;
    if (ns > until_ns_) {  // after the window: left out
        group_.clear();
        return;
    }
    if (!dumped_ && ns >= from_ns_) write_dump(from_ns_);
    for (const Change& c : group_) {
        Wire& w = wires_[static_cast<std::size_t>(c.wire)];
        if (w.level == c.level) continue;
        w.level = c.level;
        if (!dumped_) continue;  // before the window: only the level is kept
        if (ns != last_ns_) {
            write_time(ns);
            last_ns_ = ns;
        }
        const Code& code = codes_[static_cast<std::size_t>(c.wire)];
        room(kIdMax + 2);
        char* to = text_.data() + used_;
        to[0] = c.level ? '1' : '0';
        std::memcpy(to + 1, code.text, kIdMax);
        to[1 + code.size] = '\n';
        used_ += code.size + 2u;
    }
    group_.clear();
}

void VcdWriter::flush_until(Picos t) {
    if (!header_written_) write_header();
    if (slot_.size() != wires_.size()) slot_.assign(wires_.size(), -1);
    // The changes due, merged from the lanes in time order, then report
    // order: the lane whose next change comes first gives all of its
    // changes before the next of any other lane.
    for (;;) {
        Lane* best = nullptr;
        const Pending* second = nullptr;  // the first due change of every other lane
        for (Lane& l : lanes_) {
            if (l.head == l.items.size()) continue;
            const Pending& h = l.items[l.head];
            if (h.when > t) continue;
            if (best == nullptr) {
                best = &l;
            } else if (before(h, best->items[best->head])) {
                second = &best->items[best->head];
                best = &l;
            } else if (second == nullptr || before(h, *second)) {
                second = &h;
            }
        }
        if (best == nullptr) break;
        const std::size_t end = best->items.size();
        std::size_t i = best->head;
        if (second == nullptr) {
            for (; i < end && best->items[i].when <= t; ++i) take(best->items[i]);
        } else {
            for (; i < end && best->items[i].when <= t && before(best->items[i], *second); ++i) take(best->items[i]);
        }
        best->head = i;
    }
    if (!group_.empty()) write_group(group_ns_);
    for (Lane& l : lanes_) {
        if (l.head == 0) continue;
        l.items.erase(l.items.begin(), l.items.begin() + static_cast<std::ptrdiff_t>(l.head));
        l.head = 0;
    }
    if (!dumped_ && t != kNever && t / 1000 >= from_ns_) write_dump(from_ns_);
    spill();
    flushed_until_ = flushed_any_ ? std::max(flushed_until_, t) : t;
    flushed_any_ = true;
    out_.flush();
}

}  // namespace board
