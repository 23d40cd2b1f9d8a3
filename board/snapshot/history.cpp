#include "snapshot/history.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace board {
namespace {

// The shortest system clock period the board runs at (80 MHz): running for
// n of them executes at most n instructions, whatever the clock does.
constexpr Picos kShortestCycle = 12'500;
// A block runs to its end once begun: forward runs stop this many
// instructions short and step the rest.
constexpr std::uint64_t kBlockMargin = 256;

using Page = std::shared_ptr<const std::vector<std::uint8_t>>;
constexpr std::size_t kPage = 4096;

// Saves a board's state as a StateSaver does, in pages: a field of a page or
// more (flash, SRAM) starts pages of its own, so that its pages line up with
// the same field's in the snapshot before, whatever the smaller fields do;
// a page equal to the one in the same place there is shared, not copied.
class PagedSaver final : public StateVisitor {
public:
    explicit PagedSaver(const std::vector<Page>& before) : before_(before) { small_.reserve(kPage); }
    [[nodiscard]] bool loading() const override { return false; }
    void bytes(std::string_view, void* data, std::size_t size) override {
        const auto* p = static_cast<const std::uint8_t*>(data);
        if (size < kPage) {
            if (small_.size() + size > kPage) close_small();
            small_.insert(small_.end(), p, p + size);
            return;
        }
        close_small();
        for (std::size_t off = 0; off < size; off += kPage) add(p + off, std::min(kPage, size - off));
    }
    std::vector<Page> finish() {
        close_small();
        return std::move(pages_);
    }
    [[nodiscard]] std::size_t own_bytes() const { return own_; }

private:
    void close_small() {
        if (small_.empty()) return;
        add(small_.data(), small_.size());
        small_.clear();
    }
    void add(const std::uint8_t* p, std::size_t n) {
        const std::size_t i = pages_.size();
        if (i < before_.size()) {
            const Page& b = before_[i];
            if (b->size() == n && std::memcmp(b->data(), p, n) == 0) {
                pages_.push_back(b);
                return;
            }
        }
        pages_.push_back(std::make_shared<const std::vector<std::uint8_t>>(p, p + n));
        own_ += n;
    }

    const std::vector<Page>& before_;
    std::vector<Page> pages_;
    std::vector<std::uint8_t> small_;
    std::size_t own_ = 0;
};

}  // namespace

std::vector<std::uint8_t> History::Entry::state() const {
    std::size_t n = 0;
    for (const Page& p : pages) n += p->size();
    std::vector<std::uint8_t> out;
    out.reserve(n);
    for (const Page& p : pages) out.insert(out.end(), p->begin(), p->end());
    return out;
}

unsigned History::take(Board& board, bool manual) {
    PagedSaver s(last_pages_);
    board.visit_state(s);
    if (entries_.size() >= kCapacity) {
        // The oldest automatic one goes first; snapshots taken by hand stay
        // while automatic ones remain.
        auto it = std::find_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.manual; });
        entries_.erase(it == entries_.end() ? entries_.begin() : it);
    }
    const unsigned id = next_id_++;
    Entry e{id, manual, position(board), board.cpu().executed_instructions(), board.clock().now(), s.finish(), s.own_bytes()};
    last_pages_ = e.pages;
    // Kept in order (a hand-made one may come after a restore).
    auto at = std::upper_bound(entries_.begin(), entries_.end(), e.position,
                               [](std::uint64_t n, const Entry& x) { return n < x.position; });
    entries_.insert(at, std::move(e));
    return id;
}

void History::settle(Board& board) {
    if (!changed_) return;
    changed_ = false;
    const std::uint64_t now = position(board);
    std::erase_if(entries_, [&](const Entry& e) { return e.position >= now; });
    // What the run writes from here on is new.
    board.forget_future();
    (void)take(board, false);
}

void History::tick(Board& board) {
    settle(board);
    board.note_furthest();
    Picos last = 0;
    bool any = false;
    for (const Entry& e : entries_)
        if (!e.manual && (!any || e.time > last)) {
            last = e.time;
            any = true;
        }
    if (!any || board.clock().now() >= last + kInterval) (void)take(board, false);
}

const History::Entry* History::find(unsigned id) const {
    for (const Entry& e : entries_)
        if (e.id == id) return &e;
    return nullptr;
}

std::uint64_t History::position(Board& board) {
    const Cpu& cpu = board.cpu();
    return cpu.executed_instructions() + cpu.exception_count();
}

const History::Entry* History::last_at_or_before(std::uint64_t target) const {
    const Entry* best = nullptr;
    for (const Entry& e : entries_)
        if (e.position <= target) best = &e;
    return best;
}

void History::restore(Board& board, const Entry& e) {
    board.note_furthest();
    const std::vector<std::uint8_t> state = e.state();
    StateLoader l(state);
    board.visit_state(l);
}

bool History::run_to(Board& board, std::uint64_t target, std::uint64_t* last_below) {
    Cpu& cpu = board.cpu();
    for (;;) {
        const std::uint64_t p = position(board);
        if (p == target) return true;
        if (p > target) return false;
        const std::uint64_t left = target - p;
        if (left > kBlockMargin) {
            // Each step costs a cycle at least (an exception entry more).
            const StopInfo s = board.run_until(board.clock().now() + (left - kBlockMargin) * kShortestCycle);
            if (s.reason != StopReason::EndOfTime) return false;
        } else {
            if (last_below != nullptr) *last_below = p;
            const StopInfo s = cpu.step();
            if (s.reason != StopReason::Halted) return false;
            if (position(board) == p) return false;  // a core that does not go on
        }
    }
}

std::string History::describe(const Board& board) const {
    std::string out;
    char buf[160];
    for (const Entry& e : entries_) {
        std::snprintf(buf, sizeof buf, "%3u %s s, %llu instructions%s\n", e.id, format_time(e.time).c_str(),
                      static_cast<unsigned long long>(e.instructions), e.manual ? " (by hand)" : "");
        out += buf;
    }
    std::snprintf(buf, sizeof buf, "now %s s; %zu of %zu snapshots kept, one every %s s of virtual time\n",
                  format_time(const_cast<Board&>(board).clock().now()).c_str(), entries_.size(), kCapacity,
                  format_time(kInterval).c_str());
    return out + buf;
}

}  // namespace board
