/*
 * Turns each packet from gdb or LLDB into calls on the target and an Action for the caller. handle
 * looks at the first letter, answers small packets itself and passes the rest to helpers that
 * parse the arguments, call the target and build the reply text. Packets that resume, detach, kill
 * or restart come back as other kinds of Action, and nothing here runs the program. The register
 * table ties together the target description, LLDB's register descriptions and the register
 * packets. qSupported should come first, since it records which debugger is connected and which
 * stop reasons it understands, and later replies depend on that.
 */
#include "gdb/session.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "gdb/packet.hpp"

namespace board::gdb {
namespace {

// The position in this table is the register number, and the sizes added up in order give the
// layout of 'g' and 'G'. The order has to match kXpsr to kControl in the header: 17 registers of 4
// bytes, 16 of 8 and 7 of 4, so 224 bytes in all. Changing an entry moves the offset of each
// register after it.
constexpr std::array<RegisterInfo, kRegisterCount> kRegisters = {{
    {"r0", 4},  {"r1", 4},  {"r2", 4},   {"r3", 4},   {"r4", 4},   {"r5", 4},   {"r6", 4},   {"r7", 4},
    {"r8", 4},  {"r9", 4},  {"r10", 4},  {"r11", 4},  {"r12", 4},  {"sp", 4},   {"lr", 4},   {"pc", 4},
    {"xpsr", 4}, {"d0", 8}, {"d1", 8},   {"d2", 8},   {"d3", 8},   {"d4", 8},   {"d5", 8},   {"d6", 8},
    {"d7", 8},  {"d8", 8},  {"d9", 8},   {"d10", 8},  {"d11", 8},  {"d12", 8},  {"d13", 8},  {"d14", 8},
    {"d15", 8}, {"fpscr", 4}, {"msp", 4}, {"psp", 4}, {"primask", 4}, {"basepri", 4}, {"faultmask", 4},
    {"control", 4},
}};

// The general failure reply. Flash erase and write use E02 and E03 instead, so a failed step can
// be told from a packet that did not parse.
const std::string kError = "E01";

// One chunk of an XML document for qXfer: 'm' more to come, 'l' the last.
std::string xfer_chunk(const std::string& doc, std::string_view range) {
    const auto r = parse_range(range);
    if (!r) return kError;
    // An offset at or past the end gets a bare 'l', which ends the transfer. The test also keeps
    // substr from throwing when the offset lies beyond the document.
    if (r->address >= doc.size()) return "l";
    const std::string part = doc.substr(r->address, r->length);
    // substr cuts the part short at the end of the document. With 1000 bytes read 600 at a time,
    // offset 0 gives 'm' and 600 bytes, then offset 600 gives 'l' and the remaining 400.
    return (r->address + part.size() >= doc.size() ? "l" : "m") + part;
}

// substr clamps its count, so a text shorter than the prefix compares unequal instead of being
// read past its end.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

// Throws std::out_of_range for a number of kRegisterCount or more. LLDB's singles, 40 to 71, have
// no entry in the table.
const RegisterInfo& register_info(unsigned n) { return kRegisters.at(n); }

// Builds the description gdb reads through qXfer, one feature at a time. Names and sizes come from
// kRegisters, so the description stays in step with the 'g' layout; the types and groups are given
// here.
std::string target_xml() {
    std::string x =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n<target version=\"1.0\">\n"
        "<architecture>arm</architecture>\n<feature name=\"org.gnu.gdb.arm.m-profile\">\n";
    // Appends one register element to x. The number is written out as regnum, so it does not
    // depend on gdb counting the elements; a null type or group leaves that attribute out.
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

namespace {

// LLDB's register description, one register a packet (qRegisterInfoN):
// the registers of the target description in its numbering and 'g'
// layout, then s0-s31, the halves of d0-d15, as registers 40-71 (gdb makes
// those itself from the d registers; LLDB shows only what the server
// describes). DWARF numbers are the ARM ABI's, so LLDB finds the
// registers the image's frame information names.
std::string lldb_register_info(unsigned n) {
    // LLDB asks for registers 0, 1, 2 and so on until it gets an error, so this reply ends its
    // list after register 71.
    if (n >= kRegisterCount + kSingles) return "E45";
    // Adds up the sizes of the registers before r. For d1, register 18, that is 17 * 4 + 8 = 76;
    // for kRegisterCount it is the whole 'g' block, 224, where the singles begin.
    auto offset_of = [](unsigned r) {
        unsigned at = 0;
        for (unsigned k = 0; k < r && k < kRegisterCount; ++k) at += kRegisters[k].bytes;
        return at;
    };
    char buf[320];
    if (n >= kRegisterCount) {
        // Register 45 is s5: d is 17 + 5 / 2 = 19, which is d2, the offset is 224 + 20 = 244 and
        // the DWARF number 69. The register to invalidate is written in hex, so 19 goes out as 13.
        // read_registers stops before the singles, so their values are fetched with 'p'.
        const unsigned s = n - kRegisterCount, d = kD0 + s / 2;
        // Registers of their own (LLDB 14 writes a register inside another
        // without reading the other part first): each invalidates its d.
        std::snprintf(buf, sizeof buf,
                      "name:s%u;bitsize:32;offset:%u;encoding:ieee754;format:float;set:Floating Point Registers;"
                      "ehframe:%u;dwarf:%u;invalidate-regs:%x;",
                      s, offset_of(kRegisterCount) + 4 * s, 64 + s, 64 + s, d);
        return buf;
    }
    const RegisterInfo& r = kRegisters[n];
    std::string out = "name:" + std::string(r.name) + ";";
    // The table calls these sp, lr and pc, so the numbered names are given as alternatives.
    if (n == 13 || n == 14 || n == 15) out += std::string("alt-name:r") + std::to_string(n) + ";";
    // True for d0 to d15. FPSCR is left out because its value is a set of bits: it is shown in
    // hex, though the test below still puts it in the floating-point set.
    const bool fp = n >= kD0 && n < kFpscr;
    std::snprintf(buf, sizeof buf, "bitsize:%u;offset:%u;encoding:%s;format:%s;set:%s;", r.bytes * 8, offset_of(n),
                  fp ? "ieee754" : "uint", fp ? "float" : "hex",
                  n <= kXpsr ? "General Purpose Registers" : n <= kFpscr ? "Floating Point Registers" : "System Registers");
    out += buf;
    if (n < 16) {
        std::snprintf(buf, sizeof buf, "ehframe:%u;dwarf:%u;", n, n);
        out += buf;
    } else if (fp) {
        // For d2, register 19, d is 2: DWARF number 258, and it invalidates registers 44 and 45,
        // its halves s4 and s5, written in hex as 2c and 2d. This mirrors the singles above, each
        // of which invalidates its d.
        const unsigned d = n - kD0;
        std::snprintf(buf, sizeof buf, "dwarf:%u;invalidate-regs:%x,%x;", 256 + d, kRegisterCount + 2 * d,
                      kRegisterCount + 2 * d + 1);
        out += buf;
    }
    // The roles LLDB needs to find arguments, stack, frame and return address without knowing the
    // architecture's names. The frame pointer is r7, as is usual in Thumb code.
    static constexpr std::pair<unsigned, const char*> kGeneric[] = {
        {0, "arg1"}, {1, "arg2"}, {2, "arg3"}, {3, "arg4"}, {7, "fp"}, {13, "sp"}, {14, "ra"}, {15, "pc"}, {kXpsr, "flags"}};
    for (const auto& [reg, name] : kGeneric)
        if (reg == n) out += std::string("generic:") + name + ";";
    return out;
}

}  // namespace

// Puts a stop into the protocol's words: 'W' and the exit status for a program that ended,
// otherwise 'T', the signal, a reason if there is one, and the thread. A write watchpoint hit at
// 0x20000010 with signal 5 becomes T05watch:20000010;thread:1;.
std::string Session::stop_reply(const Stop& stop) const {
    char buf[64];
    if (stop.kind == Stop::Exited) {
        // The mask keeps the status to two hex digits, so a negative value goes out as its low
        // byte: -1 becomes Wff.
        std::snprintf(buf, sizeof buf, "W%02x", static_cast<unsigned>(stop.exit_status) & 0xFF);
        return buf;
    }
    std::snprintf(buf, sizeof buf, "T%02x", static_cast<unsigned>(stop.signal) & 0xFF);
    std::string r = buf;
    switch (stop.why) {
    case Stop::None: break;
    case Stop::HistoryBegin: r += "replaylog:begin;"; break;
    case Stop::SoftwareBreak:
        // The reason is sent only to a debugger that named swbreak+ in qSupported, and the same
        // holds for hwbreak below. Without it the stop is still reported, as a plain signal.
        if (swbreak_) r += "swbreak:;";
        break;
    case Stop::HardwareBreak:
        if (hwbreak_) r += "hwbreak:;";
        break;
    case Stop::Watch:
    case Stop::ReadWatch:
    case Stop::AccessWatch: {
        const char* name = stop.why == Stop::Watch ? "watch" : stop.why == Stop::ReadWatch ? "rwatch" : "awatch";
        // The address is an ordinary hex number, most significant digit first, unlike register
        // values, which are sent byte by byte in little-endian order.
        std::snprintf(buf, sizeof buf, "%s:%08x;", name, static_cast<unsigned>(stop.data_address));
        r += buf;
        break;
    }
    }
    // There is one thread, number 1, the same number qC and qfThreadInfo give.
    return r + "thread:1;";
}

std::string Session::read_registers() {
    std::string out;
    for (unsigned n = 0; n < kRegisterCount; ++n) {
        const auto v = target_.read_register(n);
        // An unreadable register is filled with 'x', two per byte. The debugger finds registers by
        // their place in the text, so leaving one out would shift all those after it.
        out += v ? to_hex(*v) : std::string(kRegisters[n].bytes * 2, 'x');
    }
    return out;
}

std::string Session::write_registers(std::string_view hex) {
    const auto bytes = from_hex(hex);
    if (!bytes) return kError;
    std::size_t at = 0;
    // Writes as many whole registers as the data hold and leaves the rest alone: 68 bytes set r0
    // to xPSR and nothing further. Bytes after the last whole register are ignored.
    for (unsigned n = 0; n < kRegisterCount && at + kRegisters[n].bytes <= bytes->size(); ++n) {
        target_.write_register(n, std::string_view(*bytes).substr(at, kRegisters[n].bytes));
        at += kRegisters[n].bytes;
    }
    return "OK";
}

std::string Session::read_memory(std::string_view args) {
    const auto r = parse_range(args);
    if (!r) return kError;
    // Each byte takes two hex digits, so half the payload is the most one reply can carry. The
    // debugger may get fewer bytes than it asked for and has to ask again for the rest.
    const std::uint32_t length = std::min<std::uint32_t>(r->length, kMaxPayload / 2);
    if (length == 0) return "";
    std::vector<std::uint8_t> buf(length);
    if (target_.read_memory(r->address, buf.data(), length)) return to_hex(buf.data(), length);
    // A range running into memory nothing answers: as much as can be read.
    std::size_t n = 0;
    while (n < length && r->address + n >= r->address && target_.read_memory(r->address + static_cast<std::uint32_t>(n), &buf[n], 1)) ++n;
    // A reply shorter than asked tells the debugger where readable memory ends: if 8 of 16 bytes
    // can be read, it gets 16 digits. An error is sent only when not even the first byte can be
    // read.
    return n == 0 ? kError : to_hex(buf.data(), n);
}

// Serves 'M' with hex data and 'X' with escaped binary; both have the form address,length:data.
// Only the first colon separates, so binary data may contain more of them.
std::string Session::write_memory(std::string_view args, bool binary) {
    const auto colon = args.find(':');
    if (colon == std::string_view::npos) return kError;
    const auto r = parse_range(args.substr(0, colon));
    if (!r) return kError;
    const auto data = binary ? unescape(args.substr(colon + 1)) : from_hex(args.substr(colon + 1));
    // The length counts decoded bytes, so it is compared after unescaping. A mismatch is refused
    // before any memory is changed.
    if (!data || data->size() != r->length) return kError;
    // gdb sends an 'X' of length zero to find out whether binary writes are supported, so this has
    // to succeed without asking the target.
    if (r->length == 0) return "OK";
    return target_.write_memory(r->address, reinterpret_cast<const std::uint8_t*>(data->data()), data->size()) ? "OK"
                                                                                                          : kError;
}

std::string Session::point(std::string_view packet, bool insert) {
    // Z<type>,<address>,<kind>
    if (packet.size() < 3 || packet[2] != ',') return kError;
    const char t = packet[1];
    // An empty reply says the type is not supported, which differs from an error for a malformed
    // packet. The check also keeps the index into kTypes within its five entries.
    if (t < '0' || t > '4') return "";
    const auto rest = packet.substr(3);
    const auto semi = rest.find(';');  // conditions and commands are not evaluated here
    // Without a semicolon semi is npos and substr keeps the whole text.
    const auto r = parse_range(rest.substr(0, semi));
    if (!r) return kError;
    // In the order of the protocol's type digits 0 to 4, because the digit is the index.
    static constexpr Target::Point kTypes[] = {Target::Point::Software, Target::Point::Hardware,
                                               Target::Point::WriteWatch, Target::Point::ReadWatch,
                                               Target::Point::AccessWatch};
    const auto type = kTypes[t - '0'];
    // The packet's third field is passed on as the length. For a watchpoint it is the number of
    // bytes watched; for a breakpoint it is gdb's kind, which tells the size of the instruction.
    const bool ok = insert ? target_.insert_point(type, r->address, r->length)
                           : target_.remove_point(type, r->address, r->length);
    // Removing a point that is not there is not an error for gdb.
    return ok || !insert ? "OK" : kError;
}

std::string Session::query(std::string_view p) {
    if (starts_with(p, "qSupported")) {
        // Both flags are set afresh by each qSupported, so a debugger that does not name a feature
        // turns it off.
        swbreak_ = p.find("swbreak+") != std::string_view::npos;
        hwbreak_ = p.find("hwbreak+") != std::string_view::npos;
        // LLDB names the architectures whose target descriptions it reads
        // (gdb only i386). It takes the registers from qRegisterInfo when
        // no target description is offered, and that one describes the
        // single-precision halves too.
        const auto xml = p.find("xmlRegisters=");
        // Looks for arm only inside the xmlRegisters field, up to the next semicolon. If the field
        // is the last one, find gives npos and the oversized count is clamped to the end.
        // xmlRegisters=i386 therefore leaves lldb_ false, while a list containing arm sets it.
        lldb_ = xml != std::string_view::npos && p.substr(xml, p.find(';', xml) - xml).find("arm") != std::string_view::npos;
        return "PacketSize=" + std::to_string(kMaxPayload) + (lldb_ ? "" : ";qXfer:features:read+") +
               ";qXfer:memory-map:read+;QStartNoAckMode+;vContSupported+" +
               ";ReverseStep+;ReverseContinue+" +
               (swbreak_ ? ";swbreak+" : "") + (hwbreak_ ? ";hwbreak+" : "");
    }
    if (starts_with(p, "qXfer:features:read:")) {
        const auto rest = p.substr(20);
        // target.xml is the one document offered, and it includes no others.
        if (!starts_with(rest, "target.xml:")) return "E00";
        return xfer_chunk(target_xml(), rest.substr(11));
    }
    // The memory map has no document name, hence the two colons in a row.
    if (starts_with(p, "qXfer:memory-map:read::")) return xfer_chunk(target_.memory_map_xml(), p.substr(23));
    if (starts_with(p, "qXfer:")) return "";
    if (starts_with(p, "qMemoryRegionInfo:")) return region_info(p.substr(18));
    if (starts_with(p, "qRegisterInfo")) {
        const auto n = parse_number(p.substr(13));
        // The bound is checked before the cast narrows the number. Numbers from 72 to 255 get the
        // same E45 from lldb_register_info.
        return n && *n < 0x100 ? lldb_register_info(static_cast<unsigned>(*n)) : "E45";
    }
    if (p == "qC") return "QC1";
    // The thread list comes in two steps: this reply names thread 1, and the next query gets 'l'
    // for the end.
    if (p == "qfThreadInfo") return "m1";
    if (p == "qsThreadInfo") return "l";
    // Says the program was already there when the debugger connected, so gdb detaches on quitting
    // instead of killing it.
    if (starts_with(p, "qAttached")) return "1";
    if (starts_with(p, "qThreadExtraInfo,")) return to_hex("Cortex-M4F core");
    // OK here means that no symbol values are wanted, which ends the exchange.
    if (starts_with(p, "qSymbol")) return "OK";
    return "";
}

std::string Session::region_info(std::string_view text) {
    const auto address = parse_number(text);
    if (!address || *address > 0xFFFFFFFFu) return kError;
    const auto regions = target_.memory_regions();
    // An empty reply marks the packet as unsupported, so a target without a map is not taken for
    // one where all memory is a gap.
    if (regions.empty()) return "";
    // The region holding the address, or the gap up to the next one (no
    // permissions: nothing there).
    std::uint64_t gap_end = 0x100000000ull;
    for (const auto& r : regions) {
        // Computed in 64 bits so that a region reaching the top of the address space does not
        // wrap: 0xE0000000 + 0x20000000 is 0x100000000, not 0.
        const std::uint64_t end = std::uint64_t{r.start} + r.length;
        if (*address >= r.start && *address < end) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "start:%x;size:%llx;permissions:%s;", r.start,
                          static_cast<unsigned long long>(r.length), r.permissions);
            return buf;
        }
        if (r.start > *address) {
            // Keeps the nearest start above the address, whatever order the regions come in. If
            // there is none, the gap runs to the end of the 32-bit space.
            gap_end = std::min<std::uint64_t>(gap_end, r.start);
        }
    }
    char buf[64];
    // The gap is reported from the address asked about, not from its true beginning. With regions
    // ending at 0x100000 and starting at 0x20000000, a query for 0x100000 gives size 1ff00000.
    std::snprintf(buf, sizeof buf, "start:%llx;size:%llx;", static_cast<unsigned long long>(*address),
                  static_cast<unsigned long long>(gap_end - *address));
    return buf;
}

// gdb sends the erases first, then the writes, then vFlashDone. Each is passed on to the target as
// it arrives, with nothing collected here.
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
    // flash_done returns no result, so the reply is OK.
    target_.flash_done();
    return "OK";
}

Action Session::resume(std::string_view p) {
    // c[addr], s[addr], Csig[;addr], Ssig[;addr]: the signal is not delivered.
    const bool step = p[0] == 's' || p[0] == 'S';
    std::string_view at = p.substr(1);
    if (p[0] == 'C' || p[0] == 'S') {
        const auto semi = at.find(';');
        // For C05;8000 this leaves 8000, and for C05 alone nothing. The plain c and s carry the
        // address right after the letter.
        at = semi == std::string_view::npos ? std::string_view{} : at.substr(semi + 1);
    }
    Action a{step ? Action::Step : Action::Continue, {}, std::nullopt};
    // With no address resume_at stays empty, which means going on from where the program stopped.
    if (!at.empty()) {
        const auto address = parse_number(at);
        // A bad address becomes a Reply, so the program stays stopped instead of running from the
        // wrong place.
        if (!address || *address > 0xFFFFFFFFu) return {Action::Reply, kError, std::nullopt};
        a.resume_at = static_cast<std::uint32_t>(*address);
    }
    return a;
}

Action Session::vcont(std::string_view args) {
    // vCont;action[:thread][;action...]: one thread, so the first action is ours.
    if (args.empty() || args[0] != ';') return {Action::Reply, kError, std::nullopt};
    // The cuts peel off the first action: ;s:1;c becomes s:1;c, then s:1, then s.
    std::string_view first = args.substr(1);
    first = first.substr(0, first.find(';'));
    first = first.substr(0, first.find(':'));
    // The three characters are the letter and a two-digit signal, as in C05. The signal is
    // dropped, as in resume.
    if (first == "c" || (first.size() == 3 && first[0] == 'C')) return {Action::Continue, {}, std::nullopt};
    if (first == "s" || (first.size() == 3 && first[0] == 'S')) return {Action::Step, {}, std::nullopt};
    if (first == "t") return {Action::Interrupt, {}, std::nullopt};
    return {Action::Reply, kError, std::nullopt};
}

// Dispatches on the first letter. An empty reply is the protocol's way of saying a packet is not
// supported, so unknown packets fall through to that and not to an error.
Action Session::handle(std::string_view p) {
    auto reply = [](std::string r) { return Action{Action::Reply, std::move(r), std::nullopt}; };
    if (p.empty()) return reply("");
    switch (p[0]) {
    case '?': return reply(stop_reply(target_.last_stop()));
    case 'g': return reply(p.size() == 1 ? read_registers() : kError);
    case 'G': return reply(write_registers(p.substr(1)));
    case 'p': {
        const auto n = parse_number(p.substr(1));
        if (n && *n >= kRegisterCount && *n < kRegisterCount + kSingles) {
            // Register 45 is s5: 45 - 40 = 5, half of that picks d2, and the remainder 1 picks
            // bytes 4 to 7, the upper half in little-endian order.
            const auto d = target_.read_register(kD0 + static_cast<unsigned>(*n - kRegisterCount) / 2);
            return reply(d ? to_hex(d->substr(4 * ((*n - kRegisterCount) % 2), 4)) : kError);
        }
        if (!n || *n >= kRegisterCount) return reply(kError);
        const auto v = target_.read_register(static_cast<unsigned>(*n));
        return reply(v ? to_hex(*v) : kError);
    }
    case 'P': {
        const auto eq = p.find('=');
        if (eq == std::string_view::npos) return reply(kError);
        const auto n = parse_number(p.substr(1, eq - 1));
        const auto v = from_hex(p.substr(eq + 1));
        if (n && *n >= kRegisterCount && *n < kRegisterCount + kSingles) {
            // A single: the half of its d register, the other half kept.
            const unsigned d = kD0 + static_cast<unsigned>(*n - kRegisterCount) / 2;
            // The target knows only whole d registers, so a single is written by reading the d,
            // replacing four bytes and writing it back. If the read fails nothing is written.
            auto bytes = target_.read_register(d);
            if (!bytes || !v || v->size() != 4) return reply(kError);
            bytes->replace(4 * ((*n - kRegisterCount) % 2), 4, *v);
            return reply(target_.write_register(d, *bytes) ? "OK" : kError);
        }
        // The number is tested before it indexes the table, so the order of these conditions
        // matters. The value must have exactly the register's size.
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
    case '!':
        extended_ = true;
        return reply("OK");
    case 'R': return {Action::Run, "-", std::nullopt};
    // gdb expects no reply to k; LLDB waits for the exit it caused.
    case 'k': return {Action::Kill, lldb_ ? "X09" : "", std::nullopt};
    // With one thread, selecting a thread and asking whether it is alive both succeed whatever
    // number is given.
    case 'H':
    case 'T': return reply("OK");
    case 'Z': return reply(point(p, true));
    case 'z': return reply(point(p, false));
    case 'q':
        // Handled here and not in query because it can also leave text in console_, which the
        // caller collects with take_console before sending the reply.
        if (starts_with(p, "qRcmd,")) {
            const auto command = from_hex(p.substr(6));
            if (!command) return reply(kError);
            const auto m = target_.monitor(*command);
            if (!m.ok) {
                // An error reply has no room for the explanation, so the text goes to the console.
                console_ = m.text;
                return reply(kError);
            }
            if (lldb_ && !m.text.empty()) {
                // LLDB shows console output ('O' packets) as text, a hex
                // reply as it came.
                console_ = m.text;
                return reply("OK");
            }
            // gdb takes hex text as the command's output; a command that printed nothing needs OK,
            // since an empty reply would mean monitor commands are unsupported.
            return reply(m.text.empty() ? "OK" : to_hex(m.text));
        }
        return reply(query(p));
    case 'Q':
        if (p == "QStartNoAckMode") {
            // The flag is already set when this OK is handed back, so a caller that asks no_ack()
            // before sending it sees the new mode.
            no_ack_ = true;
            return reply("OK");
        }
        return reply("");
    case 'v':
        // Has to come before the vCont prefix test, where the question mark would be refused as a
        // malformed action. The list names the actions vcont accepts.
        if (p == "vCont?") return reply("vCont;c;C;s;S;t");
        if (starts_with(p, "vCont")) return vcont(p.substr(5));
        if (starts_with(p, "vFlash")) return reply(flash(p));
        // Unlike k, vKill expects an answer, so this one carries OK for either debugger.
        if (starts_with(p, "vKill")) return {Action::Kill, "OK", std::nullopt};
        if (starts_with(p, "vRun")) return {Action::Run, {}, std::nullopt};
        // gdb sends this to check that an unknown v packet gets an empty reply.
        if (p == "vMustReplyEmpty") return reply("");
        return reply("");
    default: return reply("");
    }
}

}  // namespace board::gdb
