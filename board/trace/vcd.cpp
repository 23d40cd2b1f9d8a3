#include "trace/vcd.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <utility>

namespace board {

namespace {

// Short printable identifier for wire n: '!' .. '~', then two characters, ...
std::string wire_id(std::size_t n) {
    constexpr std::size_t kDigits = '~' - '!' + 1;  // 94
    std::string id;
    do {
        id.push_back(static_cast<char>('!' + n % kDigits));
        n /= kDigits;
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

}  // namespace

VcdWriter::VcdWriter(const std::string& path) : out_(path, "VCD") {}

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
    return static_cast<int>(n);
}

void VcdWriter::change(int wire, bool level, Picos when) {
    if (wire < 0 || static_cast<std::size_t>(wire) >= wires_.size())
        throw std::out_of_range("VCD change for unknown wire " + std::to_string(wire));
    if (flushed_any_ && when <= flushed_until_) {
        ++late_;
        when = std::max(when, static_cast<Picos>(last_ns_) * 1000);
    }
    pending_.emplace(when, Change{wire, level});
}

void VcdWriter::write_header() {
    header_written_ = true;
    std::string h = "$version norvale board model $end\n$timescale 1 ns $end\n$scope module board $end\n";
    for (const auto& w : wires_) h += "$var wire 1 " + w.id + ' ' + w.name + " $end\n";
    h += "$upscope $end\n$enddefinitions $end\n";
    out_.write(h);
    last_ns_ = 0;
    if (from_ns_ == 0) write_dump(0);
}

void VcdWriter::write_dump(std::uint64_t ns) {
    dumped_ = true;
    std::string h = '#' + std::to_string(ns) + "\n$dumpvars\n";
    for (const auto& w : wires_) h += (w.level ? '1' : '0') + w.id + '\n';
    h += "$end\n";
    out_.write(h);
    last_ns_ = ns;
}

void VcdWriter::set_window(Picos from, Picos until) {
    if (header_written_) throw std::logic_error("VCD window of '" + out_.path() + "' set after its header was written");
    if (until < from) throw std::invalid_argument("VCD window of '" + out_.path() + "' ends before it begins");
    from_ns_ = from / 1000;
    until_ns_ = until == kNever ? ~std::uint64_t{0} : until / 1000;
}

void VcdWriter::flush_until(Picos t) {
    if (!header_written_) write_header();
    const auto end = t == kNever ? pending_.end() : pending_.upper_bound(t);
    std::vector<Change> group;  // final level per wire within one nanosecond, first-seen order
    auto it = pending_.begin();
    while (it != end) {
        const std::uint64_t ns = it->first / 1000;
        group.clear();
        for (; it != end && it->first / 1000 == ns; ++it) {
            const Change& c = it->second;
            auto g = std::find_if(group.begin(), group.end(), [&](const Change& x) { return x.wire == c.wire; });
            if (g == group.end())
                group.push_back(c);
            else
                g->level = c.level;
        }
        if (ns > until_ns_) continue;  // after the window: left out
        if (!dumped_ && ns >= from_ns_) write_dump(from_ns_);
        for (const Change& c : group) {
            Wire& w = wires_[static_cast<std::size_t>(c.wire)];
            if (w.level == c.level) continue;
            if (!dumped_) {  // before the window: only the level is kept
                w.level = c.level;
                continue;
            }
            if (ns != last_ns_) {
                out_.put('#');
                out_.write(std::to_string(ns));
                out_.put('\n');
                last_ns_ = ns;
            }
            out_.put(c.level ? '1' : '0');
            out_.write(w.id);
            out_.put('\n');
            w.level = c.level;
        }
    }
    pending_.erase(pending_.begin(), end);
    if (!dumped_ && t != kNever && t / 1000 >= from_ns_) write_dump(from_ns_);
    flushed_until_ = flushed_any_ ? std::max(flushed_until_, t) : t;
    flushed_any_ = true;
    out_.flush();
}

}  // namespace board
