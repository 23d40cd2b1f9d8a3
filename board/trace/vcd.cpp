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
    if (gate_.shut()) return;
    if (flushed_any_ && when <= flushed_until_) {
        ++late_;
        when = std::max(when, static_cast<Picos>(last_ns_) * 1000);
    }
    pending_.push_back(Pending{when, seq_++, Change{wire, level}});
}

std::vector<std::pair<Picos, VcdWriter::Change>> VcdWriter::sorted_pending() const {
    std::vector<Pending> all = pending_;
    std::sort(all.begin(), all.end(),
              [](const Pending& a, const Pending& b) { return a.when < b.when || (a.when == b.when && a.seq < b.seq); });
    std::vector<std::pair<Picos, Change>> out;
    out.reserve(all.size());
    for (const Pending& p : all) out.emplace_back(p.when, p.change);
    return out;
}

void VcdWriter::restore_pending(const std::vector<std::pair<Picos, Change>>& changes) {
    pending_.clear();
    for (const auto& [when, c] : changes) {
        if (c.wire >= 0 && static_cast<std::size_t>(c.wire) < wires_.size()) pending_.push_back(Pending{when, seq_++, c});
    }
}

void VcdWriter::write_time(std::uint64_t ns) {
    char buf[24];
    char* p = buf + sizeof buf;
    *--p = '\n';
    do {
        *--p = static_cast<char>('0' + ns % 10);
        ns /= 10;
    } while (ns != 0);
    *--p = '#';
    text_.append(p, static_cast<std::size_t>(buf + sizeof buf - p));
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
    const auto emit = [&](const auto& self, const Scope& sc) -> void {
        h += "$scope module " + sc.name + " $end\n";
        for (const std::size_t i : sc.wires) h += "$var wire 1 " + wires_[i].id + ' ' + leaf[i] + " $end\n";
        for (const Scope& c : sc.children) self(self, c);
        h += "$upscope $end\n";
    };
    emit(emit, top);
    h += "$enddefinitions $end\n";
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

void VcdWriter::comment(Picos when, std::string_view text) {
    flush_until(when);
    const std::uint64_t ns = when / 1000;
    if (!dumped_ || ns > until_ns_) return;
    if (ns != last_ns_) {
        out_.put('#');
        out_.write(std::to_string(ns));
        out_.put('\n');
        last_ns_ = ns;
    }
    out_.write("$comment ");
    out_.write(text);
    out_.write(" $end\n");
}

void VcdWriter::flush_until(Picos t) {
    if (!header_written_) write_header();
    // The changes due, in time order, then report order.
    batch_.clear();
    if (t == kNever) {
        batch_.swap(pending_);
    } else {
        std::size_t kept = 0;
        for (const Pending& p : pending_) {
            if (p.when <= t) {
                batch_.push_back(p);
            } else {
                pending_[kept++] = p;
            }
        }
        pending_.resize(kept);
    }
    const auto before = [](const Pending& a, const Pending& b) {
        return a.when < b.when || (a.when == b.when && a.seq < b.seq);
    };
    if (!std::is_sorted(batch_.begin(), batch_.end(), before)) std::sort(batch_.begin(), batch_.end(), before);
    if (slot_.size() != wires_.size()) slot_.assign(wires_.size(), -1);
    std::size_t i = 0;
    while (i < batch_.size()) {
        const std::uint64_t ns = batch_[i].when / 1000;
        group_.clear();
        for (; i < batch_.size() && batch_[i].when / 1000 == ns; ++i) {
            const Change& c = batch_[i].change;
            std::int32_t& slot = slot_[static_cast<std::size_t>(c.wire)];
            if (slot < 0) {
                slot = static_cast<std::int32_t>(group_.size());
                group_.push_back(c);
            } else {
                group_[static_cast<std::size_t>(slot)].level = c.level;
            }
        }
        for (const Change& c : group_) slot_[static_cast<std::size_t>(c.wire)] = -1;
        if (ns > until_ns_) continue;  // after the window: left out
        if (!dumped_ && ns >= from_ns_) write_dump(from_ns_);
        for (const Change& c : group_) {
            Wire& w = wires_[static_cast<std::size_t>(c.wire)];
            if (w.level == c.level) continue;
            if (!dumped_) {  // before the window: only the level is kept
                w.level = c.level;
                continue;
            }
            if (ns != last_ns_) {
                write_time(ns);
                last_ns_ = ns;
            }
            text_.push_back(c.level ? '1' : '0');
            text_.append(w.id);
            text_.push_back('\n');
            w.level = c.level;
        }
    }
    batch_.clear();
    out_.write(text_);
    text_.clear();
    if (!dumped_ && t != kNever && t / 1000 >= from_ns_) write_dump(from_ns_);
    flushed_until_ = flushed_any_ ? std::max(flushed_until_, t) : t;
    flushed_any_ = true;
    out_.flush();
}

}  // namespace board
