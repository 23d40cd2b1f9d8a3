#include "gdb/session.hpp"

#include <array>
#include <cstdio>
#include <vector>

#include "gdb/packet.hpp"

namespace board::gdb {
namespace {

constexpr std::array<RegisterInfo, kRegisterCount> kRegisters = {{
    {"r0", 4},  {"r1", 4},  {"r2", 4},   {"r3", 4},   {"r4", 4},   {"r5", 4},   {"r6", 4},   {"r7", 4},
    {"r8", 4},  {"r9", 4},  {"r10", 4},  {"r11", 4},  {"r12", 4},  {"sp", 4},   {"lr", 4},   {"pc", 4},
    {"xpsr", 4}, {"d0", 8}, {"d1", 8},   {"d2", 8},   {"d3", 8},   {"d4", 8},   {"d5", 8},   {"d6", 8},
    {"d7", 8},  {"d8", 8},  {"d9", 8},   {"d10", 8},  {"d11", 8},  {"d12", 8},  {"d13", 8},  {"d14", 8},
    {"d15", 8}, {"fpscr", 4}, {"msp", 4}, {"psp", 4}, {"primask", 4}, {"basepri", 4}, {"faultmask", 4},
    {"control", 4},
}};

const std::string kError = "E01";

// One chunk of an XML document for qXfer: 'm' more to come, 'l' the last.
std::string xfer_chunk(const std::string& doc, std::string_view range) {
    const auto r = parse_range(range);
    if (!r) return kError;
    if (r->address >= doc.size()) return "l";
    const std::string part = doc.substr(r->address, r->length);
    return (r->address + part.size() >= doc.size() ? "l" : "m") + part;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

const RegisterInfo& register_info(unsigned n) { return kRegisters.at(n); }

std::string target_xml() {
    std::string x =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n<target version=\"1.0\">\n"
        "<architecture>arm</architecture>\n<feature name=\"org.gnu.gdb.arm.m-profile\">\n";
    auto reg = [&](unsigned n, const char* type, const char* group) {
        const auto& r = kRegisters[n];
        x += "<reg name=\"" + std::string(r.name) + "\" bitsize=\"" + std::to_string(r.bytes * 8) + "\" regnum=\"" +
             std::to_string(n) + "\"";
        if (type != nullptr) x += std::string(" type=\"") + type + "\"";
        if (group != nullptr) x += std::string(" group=\"") + group + "\"";
        x += "/>\n";
    };
    for (unsigned n = 0; n < 13; ++n) reg(n, "uint32", "general");
    reg(13, "data_ptr", "general");
    reg(14, "int", "general");
    reg(15, "code_ptr", "general");
    reg(kXpsr, "int", "general");
    x += "</feature>\n<feature name=\"org.gnu.gdb.arm.vfp\">\n";
    for (unsigned n = kD0; n < kD0 + 16; ++n) reg(n, "ieee_double", "float");
    reg(kFpscr, "int", "float");
    x += "</feature>\n<feature name=\"org.gnu.gdb.arm.m-system\">\n";
    reg(kMsp, "data_ptr", "system");
    reg(kPsp, "data_ptr", "system");
    x += "</feature>\n<feature name=\"org.norvale.arm.m-special\">\n";
    for (unsigned n = kPrimask; n <= kControl; ++n) reg(n, "uint32", "system");
    x += "</feature>\n</target>\n";
    return x;
}

std::string Session::stop_reply(const Stop& stop) const {
    char buf[64];
    if (stop.kind == Stop::Exited) {
        std::snprintf(buf, sizeof buf, "W%02x", static_cast<unsigned>(stop.exit_status) & 0xFF);
        return buf;
    }
    std::snprintf(buf, sizeof buf, "T%02x", static_cast<unsigned>(stop.signal) & 0xFF);
    std::string r = buf;
    switch (stop.why) {
    case Stop::None: break;
    case Stop::HistoryBegin: r += "replaylog:begin;"; break;
    case Stop::SoftwareBreak:
        if (swbreak_) r += "swbreak:;";
        break;
    case Stop::HardwareBreak:
        if (hwbreak_) r += "hwbreak:;";
        break;
    case Stop::Watch:
    case Stop::ReadWatch:
    case Stop::AccessWatch: {
        const char* name = stop.why == Stop::Watch ? "watch" : stop.why == Stop::ReadWatch ? "rwatch" : "awatch";
        std::snprintf(buf, sizeof buf, "%s:%08x;", name, static_cast<unsigned>(stop.data_address));
        r += buf;
        break;
    }
    }
    return r + "thread:1;";
}

std::string Session::read_registers() {
    std::string out;
    for (unsigned n = 0; n < kRegisterCount; ++n) {
        const auto v = target_.read_register(n);
        out += v ? to_hex(*v) : std::string(kRegisters[n].bytes * 2, 'x');
    }
    return out;
}

std::string Session::write_registers(std::string_view hex) {
    const auto bytes = from_hex(hex);
    if (!bytes) return kError;
    std::size_t at = 0;
    for (unsigned n = 0; n < kRegisterCount && at + kRegisters[n].bytes <= bytes->size(); ++n) {
        target_.write_register(n, std::string_view(*bytes).substr(at, kRegisters[n].bytes));
        at += kRegisters[n].bytes;
    }
    return "OK";
}

std::string Session::read_memory(std::string_view args) {
    const auto r = parse_range(args);
    if (!r) return kError;
    const std::uint32_t length = std::min<std::uint32_t>(r->length, kMaxPayload / 2);
    if (length == 0) return "";
    std::vector<std::uint8_t> buf(length);
    if (target_.read_memory(r->address, buf.data(), length)) return to_hex(buf.data(), length);
    // A range running into memory nothing answers: as much as can be read.
    std::size_t n = 0;
    while (n < length && r->address + n >= r->address && target_.read_memory(r->address + static_cast<std::uint32_t>(n), &buf[n], 1)) ++n;
    return n == 0 ? kError : to_hex(buf.data(), n);
}

std::string Session::write_memory(std::string_view args, bool binary) {
    const auto colon = args.find(':');
    if (colon == std::string_view::npos) return kError;
    const auto r = parse_range(args.substr(0, colon));
    if (!r) return kError;
    const auto data = binary ? unescape(args.substr(colon + 1)) : from_hex(args.substr(colon + 1));
    if (!data || data->size() != r->length) return kError;
    if (r->length == 0) return "OK";
    return target_.write_memory(r->address, reinterpret_cast<const std::uint8_t*>(data->data()), data->size()) ? "OK"
                                                                                                          : kError;
}

std::string Session::point(std::string_view packet, bool insert) {
    // Z<type>,<address>,<kind>
    if (packet.size() < 3 || packet[2] != ',') return kError;
    const char t = packet[1];
    if (t < '0' || t > '4') return "";
    const auto rest = packet.substr(3);
    const auto semi = rest.find(';');  // conditions and commands are not evaluated here
    const auto r = parse_range(rest.substr(0, semi));
    if (!r) return kError;
    static constexpr Target::Point kTypes[] = {Target::Point::Software, Target::Point::Hardware,
                                               Target::Point::WriteWatch, Target::Point::ReadWatch,
                                               Target::Point::AccessWatch};
    const auto type = kTypes[t - '0'];
    const bool ok = insert ? target_.insert_point(type, r->address, r->length)
                           : target_.remove_point(type, r->address, r->length);
    // Removing a point that is not there is not an error for gdb.
    return ok || !insert ? "OK" : kError;
}

std::string Session::query(std::string_view p) {
    if (starts_with(p, "qSupported")) {
        swbreak_ = p.find("swbreak+") != std::string_view::npos;
        hwbreak_ = p.find("hwbreak+") != std::string_view::npos;
        return "PacketSize=" + std::to_string(kMaxPayload) +
               ";qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+;vContSupported+" +
               ";ReverseStep+;ReverseContinue+" +
               (swbreak_ ? ";swbreak+" : "") + (hwbreak_ ? ";hwbreak+" : "");
    }
    if (starts_with(p, "qXfer:features:read:")) {
        const auto rest = p.substr(20);
        if (!starts_with(rest, "target.xml:")) return "E00";
        return xfer_chunk(target_xml(), rest.substr(11));
    }
    if (starts_with(p, "qXfer:memory-map:read::")) return xfer_chunk(target_.memory_map_xml(), p.substr(23));
    if (starts_with(p, "qXfer:")) return "";
    if (p == "qC") return "QC1";
    if (p == "qfThreadInfo") return "m1";
    if (p == "qsThreadInfo") return "l";
    if (starts_with(p, "qAttached")) return "1";
    if (starts_with(p, "qThreadExtraInfo,")) return to_hex("Cortex-M4F core");
    if (starts_with(p, "qSymbol")) return "OK";
    if (starts_with(p, "qRcmd,")) {
        const auto command = from_hex(p.substr(6));
        if (!command) return kError;
        const std::string text = target_.monitor(*command);
        return text.empty() ? "OK" : to_hex(text);
    }
    return "";
}

std::string Session::flash(std::string_view p) {
    if (starts_with(p, "vFlashErase:")) {
        const auto r = parse_range(p.substr(12));
        if (!r) return kError;
        return target_.flash_erase(r->address, r->length) ? "OK" : "E02";
    }
    if (starts_with(p, "vFlashWrite:")) {
        const auto rest = p.substr(12);
        const auto colon = rest.find(':');
        if (colon == std::string_view::npos) return kError;
        const auto address = parse_number(rest.substr(0, colon));
        const auto data = unescape(rest.substr(colon + 1));
        if (!address || *address > 0xFFFFFFFFu || !data) return kError;
        return target_.flash_write(static_cast<std::uint32_t>(*address), *data) ? "OK" : "E03";
    }
    target_.flash_done();
    return "OK";
}

Action Session::resume(std::string_view p) {
    // c[addr], s[addr], Csig[;addr], Ssig[;addr]: the signal is not delivered.
    const bool step = p[0] == 's' || p[0] == 'S';
    std::string_view at = p.substr(1);
    if (p[0] == 'C' || p[0] == 'S') {
        const auto semi = at.find(';');
        at = semi == std::string_view::npos ? std::string_view{} : at.substr(semi + 1);
    }
    Action a{step ? Action::Step : Action::Continue, {}, std::nullopt};
    if (!at.empty()) {
        const auto address = parse_number(at);
        if (!address || *address > 0xFFFFFFFFu) return {Action::Reply, kError, std::nullopt};
        a.resume_at = static_cast<std::uint32_t>(*address);
    }
    return a;
}

Action Session::vcont(std::string_view args) {
    // vCont;action[:thread][;action...]: one thread, so the first action is ours.
    if (args.empty() || args[0] != ';') return {Action::Reply, kError, std::nullopt};
    std::string_view first = args.substr(1);
    first = first.substr(0, first.find(';'));
    first = first.substr(0, first.find(':'));
    if (first == "c" || (first.size() == 3 && first[0] == 'C')) return {Action::Continue, {}, std::nullopt};
    if (first == "s" || (first.size() == 3 && first[0] == 'S')) return {Action::Step, {}, std::nullopt};
    if (first == "t") return {Action::Interrupt, {}, std::nullopt};
    return {Action::Reply, kError, std::nullopt};
}

Action Session::handle(std::string_view p) {
    auto reply = [](std::string r) { return Action{Action::Reply, std::move(r), std::nullopt}; };
    if (p.empty()) return reply("");
    switch (p[0]) {
    case '?': return reply(stop_reply(target_.last_stop()));
    case 'g': return reply(p.size() == 1 ? read_registers() : kError);
    case 'G': return reply(write_registers(p.substr(1)));
    case 'p': {
        const auto n = parse_number(p.substr(1));
        if (!n || *n >= kRegisterCount) return reply(kError);
        const auto v = target_.read_register(static_cast<unsigned>(*n));
        return reply(v ? to_hex(*v) : kError);
    }
    case 'P': {
        const auto eq = p.find('=');
        if (eq == std::string_view::npos) return reply(kError);
        const auto n = parse_number(p.substr(1, eq - 1));
        const auto v = from_hex(p.substr(eq + 1));
        if (!n || *n >= kRegisterCount || !v || v->size() != kRegisters[*n].bytes) return reply(kError);
        return reply(target_.write_register(static_cast<unsigned>(*n), *v) ? "OK" : kError);
    }
    case 'm': return reply(read_memory(p.substr(1)));
    case 'M': return reply(write_memory(p.substr(1), false));
    case 'X': return reply(write_memory(p.substr(1), true));
    case 'c':
    case 's':
    case 'C':
    case 'S': return resume(p);
    case 'b':
        if (p == "bs") return {Action::ReverseStep, {}, std::nullopt};
        if (p == "bc") return {Action::ReverseContinue, {}, std::nullopt};
        return reply("");
    case 'D': return {Action::Detach, "OK", std::nullopt};
    case 'k': return {Action::Kill, {}, std::nullopt};
    case 'H':
    case 'T': return reply("OK");
    case 'Z': return reply(point(p, true));
    case 'z': return reply(point(p, false));
    case 'q': return reply(query(p));
    case 'Q':
        if (p == "QStartNoAckMode") {
            no_ack_ = true;
            return reply("OK");
        }
        return reply("");
    case 'v':
        if (p == "vCont?") return reply("vCont;c;C;s;S;t");
        if (starts_with(p, "vCont")) return vcont(p.substr(5));
        if (starts_with(p, "vFlash")) return reply(flash(p));
        if (starts_with(p, "vKill")) return {Action::Kill, "OK", std::nullopt};
        return reply("");
    default: return reply("");
    }
}

}  // namespace board::gdb
