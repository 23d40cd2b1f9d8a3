// Value change dump (VCD) of the board's one-bit wires, timescale 1 ns.
//
// Producers may report changes ahead of time and out of order across wires;
// the writer buffers them and writes them sorted by time, changes at the same
// time in the order they were reported. Times are truncated to whole
// nanoseconds; a wire that changes several times within one nanosecond shows
// only its last level there (in time order, then report order).
// A change that leaves a wire at the level it already has is dropped.
//
// The header (written when the first changes are flushed, or at the end)
// declares every wire in scope "board" (and nested scopes, see add_wire())
// with its initial level in $dumpvars at
// #0, so all wires must be declared before the first flush_until().
//
// A window [from, until] keeps a long run's file small: the levels as they
// stand at `from` are dumped at #from, changes after `until` are left out.
// Times stay the board's own, so the file lines up with the other traces.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/device.hpp"
#include "trace/output_file.hpp"

namespace board {

class VcdWriter final : public WaveSink {
public:
    // Throws OutputError if the file cannot be opened for writing.
    explicit VcdWriter(const std::string& path);
    VcdWriter(const VcdWriter&) = delete;
    VcdWriter& operator=(const VcdWriter&) = delete;
    // Flushes every buffered change (a failure then is lost: call close()).
    ~VcdWriter() override;

    // Names are used as given, blanks replaced by '_'; each '.' opens a scope
    // within "board" ("i2c1.scl": wire scl of scope i2c1), so that viewers
    // find the wires by their plain names. Throws std::logic_error once the
    // header has been written.
    int add_wire(std::string_view name, bool initial_level) override;
    // Throws std::out_of_range for an unknown wire. A change at or before the
    // last flushed time is written at that time (see late_changes()).
    void change(int wire, bool level, Picos when) override;
    // As change() for each edge in turn, the common case (each edge at or
    // after the one before, room in the lane) without a call per edge.
    void changes(std::span<const Edge> edges) override;

    // Writes every buffered change at or before t (and the header) and hands
    // the text to the file; call it at coarse intervals. Throws OutputError
    // naming the file if a write has failed.
    void flush_until(Picos t) { take_until(t, true); }
    void flush_all() { flush_until(kNever); }
    // As flush_until(), but the text goes to the file only once there is a
    // large piece of it (fewer, larger writes); the next flush_until() or
    // close() hands on the rest. For a run's regular steps, where nobody
    // reads the file.
    void advance_until(Picos t) { take_until(t, false); }
    // Limits the file to [from, until] (times truncated to nanoseconds, as
    // every time in the file). Throws std::logic_error once the header has
    // been written, std::invalid_argument if until < from.
    void set_window(Picos from, Picos until);
    // A "$comment TEXT $end" at time `when` (the changes up to it written
    // first); nothing outside the window.
    void comment(Picos when, std::string_view text);
    // Writes everything and closes the file; throws OutputError.
    void close();

    // Saving: the wires' levels before the nanosecond of `now` and every
    // change reported from then on. Loading (into a writer whose header is
    // not written): the file starts at that nanosecond with those levels,
    // as a writer with a window from there would have written it.
    void visit_state(StateVisitor& v, Picos now);
    // Changes are not drawn while the gate is shut.
    void set_gate(ReplayGate gate) { gate_ = gate; }

    // Changes reported for a time that had already been flushed.
    [[nodiscard]] std::uint64_t late_changes() const { return late_; }
    [[nodiscard]] const std::string& path() const { return out_.path(); }

private:
    struct Wire {
        std::string name;
        std::string id;
    };
    // A wire's identifier code as written, at most kIdMax characters (92^6
    // wires), so that a value line fits one 8-byte word.
    static constexpr std::size_t kIdMax = 6;
    // A wire as the writing sees it: its value lines ("0<id>\n", "1<id>\n"),
    // padded, `size` characters each, and its last written level.
    struct alignas(32) Slot {
        char line[2][kIdMax + 2];
        std::uint8_t size;
        bool level;
    };
    struct Change {
        int wire;
        bool level;
    };
    // A reported change not yet written: `seq` is its report order, compared
    // with wrap-around (models report at most a frame ahead, so the changes
    // buffered at any time span far fewer than 2^31 reports); `wl` is the
    // wire times two plus the level.
    struct Pending {
        Picos when;
        std::uint32_t seq;
        std::uint32_t wl;
    };
    static bool before(const Pending& a, const Pending& b) {
        return a.when < b.when || (a.when == b.when && static_cast<std::int32_t>(a.seq - b.seq) < 0);
    }
    // The reported changes as a few lanes, each in time (then report) order:
    // a model reports its own wires' changes in time order, several models
    // interleave theirs, so a change goes to the lane it extends and a flush
    // merges the lanes without sorting. items[head, tail) are not yet
    // written; items.size() is the room.
    struct Lane {
        std::vector<Pending> items;
        std::size_t head = 0, tail = 0;
        [[nodiscard]] bool empty() const { return head == tail; }
        [[nodiscard]] bool fits(Picos when) const { return head == tail || items[tail - 1].when <= when; }
        void add(const Pending& p);
    };
    void take_until(Picos t, bool complete);
    void write_header();
    void write_dump(std::uint64_t ns);
    void write_time(std::uint64_t ns);
    // The time line "#ns\n" at `to` (room for 32 characters); past its end.
    char* put_time(char* to, std::uint64_t ns);
    char* put_time_slow(char* to, std::uint64_t ns);
    // Takes one due change, in time then report order. A change is written
    // as soon as it is taken; a second change of a wire within the same
    // nanosecond rewrites that nanosecond's lines (take_again()).
    void take(const Pending& p);
    // The first change taken in nanosecond ns, written at once.
    void take_first(std::uint64_t ns, std::uint32_t wl);
    // A change outside the window's open part: before the dump, after the end.
    void take_outside(std::uint32_t wl, std::uint64_t ns);
    // A change in the nanosecond of the one taken before it.
    void take_again(std::uint32_t wl);
    // Takes [a, a_end) and [b, b_end), merged in time, then report order.
    void take(const Pending* a, const Pending* a_end, const Pending* b, const Pending* b_end);
    // The writing state of a flush held in locals while it takes changes
    // (stores into the text would otherwise make every member be read
    // again): what take_first() keeps, the text position, the time lead.
    struct Pen;
    [[nodiscard]] Pen open_pen();
    void close_pen(const Pen& pen);
    // Takes p as take() does, through the pen; false (nothing done) when p
    // needs take()'s own bookkeeping.
    static bool quick(Pen& pen, const Pending& p);
    void take_slow(const Pending& p);
    // Writes a change of the open window at ns, if it changes its wire's level.
    void write_change(std::uint64_t ns, std::uint32_t wl);
    // Forgets the nanosecond's members (after take_again() started a list).
    void end_members();
    // Hands the text written so far to the file.
    void spill();
    void room(std::size_t n) {
        if (text_.size() - used_ < n) grow(n);
    }
    void grow(std::size_t n);
    void emit(std::string_view s) {
        room(s.size());
        std::memcpy(text_.data() + used_, s.data(), s.size());
        used_ += s.size();
    }
    [[noreturn]] static void unknown_wire(int wire);
    // The buffered changes in time order, then report order.
    [[nodiscard]] std::vector<std::pair<Picos, Change>> sorted_pending() const;
    void restore_pending(const std::vector<std::pair<Picos, Change>>& changes);
    void push(const Pending& p);

    OutputFile out_;
    ReplayGate gate_;
    std::vector<Wire> wires_;
    std::vector<Slot> slots_;
    std::vector<Lane> lanes_;
    // A lane's changes being merged by a flush: [at, end).
    struct Run {
        const Pending* at;
        const Pending* end;
    };
    std::vector<Run> runs_;
    std::size_t last_lane_ = 0;  // the lane the last change went to
    // While put_ is set, the next change of that lane goes to put_ (room up
    // to put_end_) if it comes at or after put_last_ (its last change's time
    // or late_below_, whichever is later), and its tail is put_, not
    // Lane::tail: settle() writes it back, aim() sets it. Whatever moves
    // late_below_ settles first.
    Pending* put_ = nullptr;
    Pending* put_end_ = nullptr;
    Picos put_last_ = 0;
    void settle();
    void aim();
    std::uint32_t wire_count_ = 0;
    std::uint32_t seq_ = 0;
    // The nanosecond of the last change a flush took (kNoNs: none yet);
    // mark_used_ and mark_last_ns_ are the text's length and last_ns_
    // before that nanosecond's lines, first_wl_ and first_before_ its first
    // change and that wire's level before it. Once a second change comes
    // in the same nanosecond, members_ lists the nanosecond's wires in
    // first-seen order (final level, level before), member_ gives each
    // wire's index there (-1: not a member).
    static constexpr std::uint64_t kNoNs = ~std::uint64_t{0};
    std::uint64_t take_ns_ = kNoNs;
    std::size_t mark_used_ = 0;
    std::uint64_t mark_last_ns_ = 0;
    std::uint32_t first_wl_ = 0;
    bool first_before_ = false;
    struct Member {
        std::uint32_t wire;
        bool level;
        bool before;
    };
    std::vector<Member> members_;
    std::vector<std::int32_t> member_;
    // Changes in nanoseconds below open_below_ are written as they are
    // taken: until_ns_ + 1 once the levels are dumped, 0 before.
    std::uint64_t open_below_ = 0;
    // Times from 10^5 ns on are written as lead_ (a '#' and the digits of
    // lead_base_ / 10^5) and five more digits while within 10^5 of it.
    static constexpr std::uint64_t kLowSpan = 100000;
    std::uint64_t lead_base_ = kLowSpan;
    char lead_[16] = {'#', '1'};
    std::size_t lead_size_ = 2;
    std::vector<char> text_;          // the text of one flush, used_ bytes of it
    std::size_t used_ = 0;
    bool header_written_ = false;
    Picos flushed_until_ = 0;  // every change at or before this time is written
    bool flushed_any_ = false;
    Picos late_below_ = 0;     // a change before this time is late (flushed_until_ + 1)
    std::uint64_t last_ns_ = 0;
    std::uint64_t late_ = 0;
    std::uint64_t from_ns_ = 0, until_ns_ = ~std::uint64_t{0};
    bool dumped_ = false;  // the initial levels are written
};

}  // namespace board
