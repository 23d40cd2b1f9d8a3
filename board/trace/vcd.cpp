#include "trace/vcd.hpp"

#include <algorithm>
#include <bit>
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

// The text is handed to the file in pieces of about kHandOn bytes when no
// one waits for it: a write's own cost (the file's times, its journal) then
// counts once for many flushes.
constexpr std::size_t kHandOn = 256 * 1024;
constexpr std::size_t kTextSize = kHandOn + 64 * 1024;

constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The four decimal digits of each number below 10^4, leading zeros included.
struct Quads {
    char digits[10000][4];
};
constexpr Quads make_quads() {
    Quads q{};
    for (int n = 0; n < 10000; ++n) {
        q.digits[n][0] = static_cast<char>('0' + n / 1000);
        q.digits[n][1] = static_cast<char>('0' + n / 100 % 10);
        q.digits[n][2] = static_cast<char>('0' + n / 10 % 10);
        q.digits[n][3] = static_cast<char>('0' + n % 10);
    }
    return q;
}
constexpr Quads kQuads = make_quads();

// The 8 decimal digits of v (< 10^8), leading zeros included, at p: all
// eight at once, each step splitting every lane of a word into its high
// and low half (4 + 4 digits, then 2 + 2, then 1 + 1; a division by 100 or
// 10 as a multiply and shift, exact for these ranges).
inline void eight_digits(char* p, std::uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        std::uint64_t x = (v / 10000) | (static_cast<std::uint64_t>(v % 10000) << 32);
        std::uint64_t q = ((x * 10486) >> 20) & 0x0000007F0000007FULL;
        x = ((x - q * 100) << 16) | q;
        q = ((x * 103) >> 10) & 0x000F000F000F000FULL;
        x = ((x - q * 10) << 8) | q;
        x |= 0x3030303030303030ULL;
        std::memcpy(p, &x, 8);
    } else {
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

}  // namespace

VcdWriter::VcdWriter(const std::string& path) : out_(path, "VCD"), lanes_(1), text_(kTextSize) { out_.reserve_ahead(); }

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
    std::string id = wire_id(n);
    if (id.size() > kIdMax) throw std::length_error("too many VCD wires");
    Slot slot{};
    for (int level = 0; level < 2; ++level) {
        slot.line[level][0] = level != 0 ? '1' : '0';
        std::memcpy(slot.line[level] + 1, id.data(), id.size());
        slot.line[level][1 + id.size()] = '\n';
    }
    slot.size = static_cast<std::uint8_t>(id.size() + 2);
    slot.level = initial_level;
    wires_.push_back(Wire{clean_name(name, n), std::move(id)});
    slots_.push_back(slot);
    member_.push_back(-1);
    wire_count_ = static_cast<std::uint32_t>(wires_.size());
    return static_cast<int>(n);
}

void VcdWriter::Lane::add(const Pending& p) {
    if (head == tail) head = tail = 0;
    if (tail == items.size()) items.resize(std::max<std::size_t>(1024, 2 * items.size()));
    items[tail++] = p;
}

void VcdWriter::push(const Pending& p) {
    // The lane of the last change first: a model's changes come in a row.
    if (last_lane_ < lanes_.size() && lanes_[last_lane_].fits(p.when)) {
        lanes_[last_lane_].add(p);
        return;
    }
    for (std::size_t i = 0; i < lanes_.size(); ++i) {
        if (!lanes_[i].fits(p.when)) continue;
        lanes_[i].add(p);
        last_lane_ = i;
        return;
    }
    lanes_.emplace_back();
    lanes_.back().add(p);
    last_lane_ = lanes_.size() - 1;
}

void VcdWriter::unknown_wire(int wire) {
    throw std::out_of_range("VCD change for unknown wire " + std::to_string(wire));
}

void VcdWriter::settle() {
    if (put_ == nullptr) return;
    Lane& l = lanes_[last_lane_];
    l.tail = static_cast<std::size_t>(put_ - l.items.data());
    put_ = put_end_ = nullptr;
}

void VcdWriter::aim() {
    Lane& l = lanes_[last_lane_];
    if (l.empty()) l.head = l.tail = 0;
    put_ = l.items.data() + l.tail;
    put_end_ = l.items.data() + l.items.size();
    put_last_ = std::max(l.empty() ? Picos{0} : l.items[l.tail - 1].when, late_below_);
}

void VcdWriter::change(int wire, bool level, Picos when) {
    if (static_cast<std::uint32_t>(wire) >= wire_count_) [[unlikely]]
        unknown_wire(wire);
    if (gate_.shut()) return;
    const std::uint32_t wl = static_cast<std::uint32_t>(wire) << 1 | static_cast<std::uint32_t>(level);
    // Nearly always: the lane the last change went to, with room, and not
    // late (put_last_ is at least late_below_).
    if (put_ != put_end_ && when >= put_last_) [[likely]] {
        put_->when = when;
        put_->seq = seq_++;
        put_->wl = wl;
        ++put_;
        put_last_ = when;
        return;
    }
    if (when < late_below_) [[unlikely]] {
        ++late_;
        when = std::max(when, static_cast<Picos>(last_ns_) * 1000);
    }
    settle();
    push(Pending{when, seq_++, wl});
    aim();
}

void VcdWriter::changes(std::span<const Edge> edges) {
    if (gate_.shut()) [[unlikely]] {
        for (const Edge& e : edges)
            if (static_cast<std::uint32_t>(e.wire) >= wire_count_) unknown_wire(e.wire);
        return;
    }
    // change()'s fast path on locals; any other edge goes through change()
    // itself (the gate stays open: the clock does not move meanwhile).
    Pending* put = put_;
    Pending* end = put_end_;
    Picos last = put_last_;
    std::uint32_t seq = seq_;
    const std::uint32_t wires = wire_count_;
    for (const Edge& e : edges) {
        if (static_cast<std::uint32_t>(e.wire) < wires && put != end && e.when >= last) [[likely]] {
            put->when = e.when;
            put->seq = seq++;
            put->wl = static_cast<std::uint32_t>(e.wire) << 1 | static_cast<std::uint32_t>(e.level);
            ++put;
            last = e.when;
            continue;
        }
        put_ = put;
        put_last_ = last;
        seq_ = seq;
        change(e.wire, e.level, e.when);
        put = put_;
        end = put_end_;
        last = put_last_;
        seq = seq_;
    }
    put_ = put;
    put_last_ = last;
    seq_ = seq;
}

std::vector<std::pair<Picos, VcdWriter::Change>> VcdWriter::sorted_pending() const {
    std::vector<Pending> all;
    for (std::size_t i = 0; i < lanes_.size(); ++i) {
        const Lane& l = lanes_[i];
        const Pending* const end = i == last_lane_ && put_ != nullptr ? put_ : l.items.data() + l.tail;
        all.insert(all.end(), l.items.data() + l.head, end);
    }
    std::sort(all.begin(), all.end(), [](const Pending& a, const Pending& b) { return before(a, b); });
    std::vector<std::pair<Picos, Change>> out;
    out.reserve(all.size());
    for (const Pending& p : all) out.emplace_back(p.when, Change{static_cast<int>(p.wl >> 1), (p.wl & 1u) != 0});
    return out;
}

void VcdWriter::restore_pending(const std::vector<std::pair<Picos, Change>>& changes) {
    settle();
    lanes_.assign(1, Lane{});
    last_lane_ = 0;
    for (const auto& [when, c] : changes) {
        if (c.wire >= 0 && static_cast<std::size_t>(c.wire) < wires_.size())
            push(Pending{when, seq_++, static_cast<std::uint32_t>(c.wire) << 1 | static_cast<std::uint32_t>(c.level)});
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

char* VcdWriter::put_time_slow(char* to, std::uint64_t ns) {
    char buf[32];
    char* const end = buf + sizeof buf;
    if (ns < kLowSpan) {
        char* p = decimal(end, ns);
        *--p = '#';
        const auto n = static_cast<std::size_t>(end - p);
        std::memcpy(to, p, n);
        to[n] = '\n';
        return to + n + 1;
    }
    const std::uint64_t high = ns / kLowSpan;
    if (high * kLowSpan == lead_base_ + kLowSpan) {
        // Nearly always the next block: the lead's number plus one, unless
        // that adds a digit.
        std::size_t i = lead_size_ - 1;
        while (i > 0 && lead_[i] == '9') lead_[i--] = '0';
        if (i > 0) {
            ++lead_[i];
            lead_base_ += kLowSpan;
            return put_time(to, ns);
        }
    }
    lead_base_ = high * kLowSpan;
    char* p = decimal(end, high);
    *--p = '#';
    lead_size_ = static_cast<std::size_t>(end - p);
    std::memcpy(lead_, p, lead_size_);
    return put_time(to, ns);
}

inline char* VcdWriter::put_time(char* to, std::uint64_t ns) {
    const std::uint64_t low = ns - lead_base_;
    if (low >= kLowSpan) [[unlikely]]
        return put_time_slow(to, ns);
    std::memcpy(to, lead_, sizeof lead_);
    to += lead_size_;
    // The five low digits: one, then two pairs (the divisions by 10^4 and
    // 100 as a multiply and shift, exact for these ranges).
    const auto v = static_cast<std::uint32_t>(low);
    const auto d = static_cast<std::uint32_t>((std::uint64_t{v} * 429497) >> 32);
    const std::uint32_t r = v - d * 10000;
    const std::uint32_t hi = (r * 5243) >> 19;
    const std::uint32_t lo = r - hi * 100;
    to[0] = static_cast<char>('0' + d);
    std::memcpy(to + 1, kPairs + 2 * hi, 2);
    std::memcpy(to + 3, kPairs + 2 * lo, 2);
    to[5] = '\n';
    return to + 6;
}

void VcdWriter::write_time(std::uint64_t ns) {
    room(32);
    used_ = static_cast<std::size_t>(put_time(text_.data() + used_, ns) - text_.data());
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
    for (std::size_t i = 0; i < wires_.size(); ++i) h += (slots_[i].level ? '1' : '0') + wires_[i].id + '\n';
    h += "$end\n";
    emit(h);
    last_ns_ = ns;
    open_below_ = until_ns_ == ~std::uint64_t{0} ? until_ns_ : until_ns_ + 1;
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

[[gnu::always_inline]] inline void VcdWriter::write_change(std::uint64_t ns, std::uint32_t wl) {
    Slot& s = slots_[wl >> 1];
    const bool level = (wl & 1u) != 0;
    if (s.level == level) return;
    s.level = level;
    char* to = text_.data() + used_;
    if (ns != last_ns_) {
        to = put_time(to, ns);
        last_ns_ = ns;
    }
    std::memcpy(to, s.line[level], sizeof s.line[level]);
    used_ = static_cast<std::size_t>(to + s.size - text_.data());
}

[[gnu::always_inline]] inline void VcdWriter::take_first(std::uint64_t ns, std::uint32_t wl) {
    // The text is handed on only here, between nanoseconds, so that
    // take_again() can rewrite the nanosecond it is in.
    if (text_.size() - used_ < 64) [[unlikely]]
        spill();
    first_wl_ = wl;
    first_before_ = slots_[wl >> 1].level;
    mark_used_ = used_;
    mark_last_ns_ = last_ns_;
    write_change(ns, wl);
}

[[gnu::always_inline]] inline void VcdWriter::take(const Pending& p) {
    const std::uint64_t ns = p.when / 1000;
    if (ns == take_ns_) [[unlikely]] {
        take_again(p.wl);
        return;
    }
    if (!members_.empty()) [[unlikely]]
        end_members();
    take_ns_ = ns;
    if (ns >= open_below_) [[unlikely]] {
        take_outside(p.wl, ns);
        return;
    }
    take_first(ns, p.wl);  // nearly always: the only change in its nanosecond
}

void VcdWriter::take_outside(std::uint32_t wl, std::uint64_t ns) {
    if (ns > until_ns_) return;  // after the window: left out
    if (ns < from_ns_) {
        slots_[wl >> 1].level = (wl & 1u) != 0;  // before the window: only the level is kept
        return;
    }
    // The window's first change: the levels it starts from, then the change.
    write_dump(from_ns_);
    take_first(ns, wl);
}

void VcdWriter::take_again(std::uint32_t wl) {
    const std::uint64_t ns = take_ns_;
    const std::uint32_t wire = wl >> 1;
    const bool level = (wl & 1u) != 0;
    if (ns >= open_below_) {
        if (ns < from_ns_) slots_[wire].level = level;
        return;
    }
    if (members_.empty()) {
        members_.push_back(Member{first_wl_ >> 1, (first_wl_ & 1u) != 0, first_before_});
        member_[first_wl_ >> 1] = 0;
    }
    // The rewriting below needs the nanosecond's text in place: room without
    // handing anything on.
    const std::size_t need = used_ + 32 + (members_.size() + 1) * sizeof(Slot::line[0]);
    if (text_.size() < need) text_.resize(std::max(need, 2 * text_.size()));
    std::int32_t& index = member_[wire];
    if (index < 0) {
        // A wire new to this nanosecond: its line follows the others'.
        index = static_cast<std::int32_t>(members_.size());
        members_.push_back(Member{wire, level, slots_[wire].level});
        write_change(ns, wl);
        return;
    }
    // A wire again within its nanosecond: its last level counts, in the
    // place of its first change. The nanosecond's lines are written again.
    members_[static_cast<std::size_t>(index)].level = level;
    used_ = mark_used_;
    last_ns_ = mark_last_ns_;
    for (const Member& m : members_) slots_[m.wire].level = m.before;
    for (const Member& m : members_) write_change(ns, m.wire << 1 | static_cast<std::uint32_t>(m.level));
}

void VcdWriter::end_members() {
    for (const Member& m : members_) member_[m.wire] = -1;
    members_.clear();
}

struct VcdWriter::Pen {
    char* to;     // where the next line goes
    char* limit;  // quick() writes only while `to` is at or before it
    Slot* slots;
    std::uint64_t last_ns, take_ns;
    std::uint64_t open_below;  // 0 while a nanosecond has members: take() ends them
    std::uint64_t lead_base;
    std::size_t lead_size;
    char lead[16];
    // take_first()'s marks; the nanosecond's first change (null: the
    // members' first_wl_ and first_before_ stand), its wire's level before
    // it told by whether it wrote a line.
    char* mark;
    std::uint64_t mark_last_ns;
    const Pending* first;
};

[[gnu::always_inline]] inline VcdWriter::Pen VcdWriter::open_pen() {
    char* const base = text_.data();
    Pen pen{};
    pen.to = base + used_;
    // take_first() hands the text on when less than 64 bytes are left.
    pen.limit = base + (text_.size() - 64);
    pen.slots = slots_.data();
    pen.last_ns = last_ns_;
    pen.take_ns = take_ns_;
    pen.open_below = members_.empty() ? open_below_ : 0;
    pen.lead_base = lead_base_;
    pen.lead_size = lead_size_;
    std::memcpy(pen.lead, lead_, sizeof lead_);
    pen.mark = base + mark_used_;
    pen.mark_last_ns = mark_last_ns_;
    pen.first = nullptr;
    return pen;
}

[[gnu::always_inline]] inline void VcdWriter::close_pen(const Pen& pen) {
    char* const base = text_.data();
    used_ = static_cast<std::size_t>(pen.to - base);
    last_ns_ = pen.last_ns;
    take_ns_ = pen.take_ns;
    lead_base_ = pen.lead_base;
    lead_size_ = pen.lead_size;
    std::memcpy(lead_, pen.lead, sizeof lead_);
    mark_used_ = static_cast<std::size_t>(pen.mark - base);
    mark_last_ns_ = pen.mark_last_ns;
    if (pen.first != nullptr) {
        // Nothing is written after the first change's lines until the pen
        // is closed.
        first_wl_ = pen.first->wl;
        const bool level = (first_wl_ & 1u) != 0;
        first_before_ = pen.to != pen.mark ? !level : level;
    }
}

[[gnu::always_inline]] inline bool VcdWriter::quick(Pen& pen, const Pending& p) {
    const std::uint64_t ns = p.when / 1000;
    // The first change of its nanosecond, inside the open window, with room.
    if (ns == pen.take_ns || ns >= pen.open_below || pen.to > pen.limit) [[unlikely]]
        return false;
    Slot& s = pen.slots[p.wl >> 1];
    const bool level = (p.wl & 1u) != 0;
    const bool writes = s.level != level;
    std::uint64_t low = ns - pen.lead_base;
    if (writes && ns != pen.last_ns && low >= kLowSpan) [[unlikely]] {
        // The lead moves on by one block unless that adds a digit (or the
        // time jumps further): put_time() does the rest.
        if (ns / kLowSpan * kLowSpan != pen.lead_base + kLowSpan) return false;
        std::size_t i = pen.lead_size - 1;
        while (i > 0 && pen.lead[i] == '9') --i;
        if (i == 0) return false;
        ++pen.lead[i];
        for (std::size_t j = i + 1; j < pen.lead_size; ++j) pen.lead[j] = '0';
        pen.lead_base += kLowSpan;
        low = ns - pen.lead_base;
    }
    pen.take_ns = ns;
    pen.first = &p;
    pen.mark = pen.to;
    pen.mark_last_ns = pen.last_ns;
    if (!writes) return true;
    s.level = level;
    char* to = pen.to;
    if (ns != pen.last_ns) {
        pen.last_ns = ns;
        std::memcpy(to, pen.lead, sizeof pen.lead);
        to += pen.lead_size;
        // The five low digits: one, then four from the table (the division
        // by 10^4 as a multiply and shift, exact for this range).
        const auto v = static_cast<std::uint32_t>(low);
        const auto d = static_cast<std::uint32_t>((std::uint64_t{v} * 429497) >> 32);
        to[0] = static_cast<char>('0' + d);
        std::memcpy(to + 1, kQuads.digits[v - d * 10000], 4);
        to[5] = '\n';
        to += 6;
    }
    std::memcpy(to, s.line[level], sizeof s.line[level]);
    pen.to = to + s.size;
    return true;
}

[[gnu::noinline]] void VcdWriter::take_slow(const Pending& p) { take(p); }

void VcdWriter::take(const Pending* a, const Pending* a_end, const Pending* b, const Pending* b_end) {
    Pen pen = open_pen();
    for (;;) {
        const Pending* p = nullptr;
        if (a != a_end) {
            p = b != b_end && before(*b, *a) ? b++ : a++;
        } else if (b != b_end) {
            p = b++;
        } else {
            break;
        }
        if (quick(pen, *p)) [[likely]]
            continue;
        close_pen(pen);
        take_slow(*p);
        pen = open_pen();
    }
    close_pen(pen);
}

void VcdWriter::take_until(Picos t, bool complete) {
    if (!header_written_) write_header();
    settle();
    // Each lane's due changes: all of them are taken below.
    runs_.clear();
    for (Lane& l : lanes_) {
        if (l.empty()) continue;
        const Pending* const begin = l.items.data() + l.head;
        const Pending* const end = l.items.data() + l.tail;
        if (begin->when > t) continue;
        const Pending* const due =
            end[-1].when <= t ? end : std::upper_bound(begin, end, t, [](Picos x, const Pending& p) { return x < p.when; });
        runs_.push_back(Run{begin, due});
        l.head = static_cast<std::size_t>(due - l.items.data());
    }
    // Merged in time order, then report order: while more than two lanes
    // have due changes, the one whose next change comes first gives all of
    // its changes before the next of any other lane.
    while (runs_.size() > 2) {
        std::size_t best = 0;
        for (std::size_t i = 1; i < runs_.size(); ++i)
            if (before(*runs_[i].at, *runs_[best].at)) best = i;
        const Pending* second = nullptr;
        for (std::size_t i = 0; i < runs_.size(); ++i)
            if (i != best && (second == nullptr || before(*runs_[i].at, *second))) second = runs_[i].at;
        Run& r = runs_[best];
        const Pending* stop = r.at + 1;
        while (stop != r.end && before(*stop, *second)) ++stop;
        take(r.at, stop, stop, stop);
        r.at = stop;
        if (r.at == r.end) runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(best));
    }
    if (runs_.size() == 2) {
        take(runs_[0].at, runs_[0].end, runs_[1].at, runs_[1].end);
    } else if (runs_.size() == 1) {
        take(runs_[0].at, runs_[0].end, runs_[0].end, runs_[0].end);
    }
    runs_.clear();
    // A nanosecond's changes that a later flush takes start its own lines.
    if (!members_.empty()) end_members();
    take_ns_ = kNoNs;
    for (Lane& l : lanes_) {
        if (l.head == 0) continue;
        std::copy(l.items.begin() + static_cast<std::ptrdiff_t>(l.head), l.items.begin() + static_cast<std::ptrdiff_t>(l.tail),
                  l.items.begin());
        l.tail -= l.head;
        l.head = 0;
    }
    if (!dumped_ && t != kNever && t / 1000 >= from_ns_) write_dump(from_ns_);
    if (complete || used_ >= kHandOn) spill();
    flushed_until_ = flushed_any_ ? std::max(flushed_until_, t) : t;
    flushed_any_ = true;
    late_below_ = flushed_until_ == kNever ? kNever : flushed_until_ + 1;
    out_.flush();
}

}  // namespace board
