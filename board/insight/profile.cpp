#include "insight/profile.hpp"

#include <algorithm>
#include <map>

namespace board::insight {
namespace {
constexpr std::uint32_t kNoReturn = 0xFFFFFFFF;  // the first frame's
}  // namespace

int Profile::find_child(int parent, int function, unsigned exception) {
    // A list of the children, each one found moved to its front.
    int& head = parent < 0 ? first_root_ : nodes_[static_cast<std::size_t>(parent)].first_child;
    int before = -1;
    for (int i = head; i >= 0;) {
        Node& n = nodes_[static_cast<std::size_t>(i)];
        if (n.function == function && n.exception == exception) {
            if (before >= 0) {
                nodes_[static_cast<std::size_t>(before)].next_sibling = n.next_sibling;
                n.next_sibling = head;
                head = i;
            }
            return i;
        }
        before = i;
        i = n.next_sibling;
    }
    const int id = static_cast<int>(nodes_.size());
    Node n{parent, function, exception, 0, 0, -1, -1, quiet_span(function)};
    n.next_sibling = head;
    // `head` may refer into nodes_: set it before the vector grows.
    head = id;
    nodes_.push_back(n);
    return id;
}

Profile::Quiet Profile::quiet_span(int function) const {
    // A function's own code: where find() gives it (none for a symbol of no size).
    if (!functions_.is_symbol(function) || functions_.at(function).size == 0) return {};
    return clipped(functions_.span_of(functions_.at(function).address));
}

Profile::Quiet Profile::clipped(std::pair<std::uint64_t, std::uint64_t> span) {
    const std::uint64_t len = std::min<std::uint64_t>(span.second - span.first, 0xFFFFFFFF);
    return Quiet{static_cast<std::uint32_t>(span.first), static_cast<std::uint32_t>(len)};
}

Profile::Quiet Profile::unnamed_quiet(std::uint32_t address, int found) const {
    // Code without a symbol goes on in code without a symbol.
    if (found >= 0) return {};
    return clipped(functions_.span_of(address));
}

void Profile::first_block(std::uint32_t address, std::uint64_t now, int found) {
    if (!started_) {
        started_ = true;
        fresh_ = false;
        push(function_at(address, found), kNoReturn, false, 0);
        last_address_ = address;
        charge_to(stack_.back().node, now);
        return;
    }
    // The first block of a handler, or where an exception returned to: the
    // frames are already right.
    fresh_ = false;
    last_address_ = address;
    charge_to(charge_node(), now);
    return_charge_ = -1;
}

Profile::Quiet Profile::step_aside(std::uint32_t address, std::uint64_t now, int found, bool want_quiet) {
    if (fresh_) first_block(address, now, found);
    return want_quiet ? quiet(address, found) : Quiet{};
}

Profile::Quiet Profile::popped(Step& s, std::uint32_t address, int found, bool want_quiet) {
    // The top frame is off already; those below that return here too follow.
    unsigned pops = 1;
    while (returns_to(address)) {
        stack_.pop_back();
        ++pops;
    }
    // What is quiet from here depends on the frame the return leaves on top
    // (its node, kind, whether frames lie below it and where it returns).
    if (pops == 1) {
        s.below_tag = stack_.back().tag;
        s.quiet = top_quiet(address, found);
    } else {
        s.below_tag = kNoTag;
        if (pops == 2) {
            s.twice_tag = stack_.back().tag;
            s.twice_quiet = top_quiet(address, found);
        }
    }
    return want_quiet ? quiet(address, found) : Quiet{};
}

Profile::Quiet Profile::new_step(Step& s, std::uint64_t where, std::uint64_t from, std::uint32_t address, int found,
                                 std::uint32_t call_ret, bool want_quiet) {
    int to = kStay;
    if (call_ret != kNoCall) {
        push(function_at(address, found), call_ret, false, 0);
        to = stack_.back().node;
    } else if (returns_to(address)) {
        s.where = where;
        s.from = from;
        s.to = kPop;
        s.twice_tag = kNoTag;
        if (!remember_steps_) s.where = s.from = ~std::uint64_t{0};
        stack_.pop_back();
        return popped(s, address, found, want_quiet);
    } else if (found != nodes_[static_cast<std::size_t>(stack_.back().node)].function) {
        to = moved(address, found);
    }
    s.where = where;
    s.from = from;
    s.to = to;
    s.ret = stack_.back().ret;
    const Quiet q = quiet(address, found);
    s.quiet = to == kForget ? Quiet{} : q;
    if (to == kForget || !remember_steps_) s.where = s.from = ~std::uint64_t{0};
    return want_quiet ? q : Quiet{};
}

int Profile::moved(std::uint32_t address, int found) {
    const Frame top = stack_.back();
    const int current = nodes_[static_cast<std::size_t>(top.node)].function;
    const int f = found;
    if (f < 0) {
        // Into code without a symbol from a function that has one: a tail call.
        if (!functions_.is_symbol(current)) return kStay;
        push(functions_.entry(address), top.ret, false, 0);
        return stack_.back().node;
    }
    if (functions_.at(f).address == address) {
        push(f, top.ret, false, 0);  // a tail call: it returns where its caller would
        return stack_.back().node;
    }
    // Into the middle of another function without a call: back into a
    // function further down this exception level's stack, or on elsewhere.
    for (std::size_t i = stack_.size() - 1; i-- > 0;) {
        if (stack_[i + 1].exception) break;
        if (nodes_[static_cast<std::size_t>(stack_[i].node)].function == f) {
            stack_.resize(i + 1);
            return kForget;
        }
    }
    stack_.pop_back();
    const unsigned number = nodes_[static_cast<std::size_t>(top.node)].exception;
    push(f, top.ret, top.exception, number);
    return kForget;
}

void Profile::exception_entry(unsigned number, std::uint32_t handler, std::uint64_t now) {
    if (!started_) {
        started_ = true;
        last_ = now;
    } else {
        charge_to(charge_node(), now);
    }
    return_charge_ = -1;
    push(function_at(handler, functions_.find(handler)), 0, true, number);
    fresh_ = true;
    last_address_ = handler;
}

void Profile::exception_return(std::uint64_t now) {
    charge_to(charge_node(), now);
    return_charge_ = -1;
    for (std::size_t i = stack_.size(); i-- > 0;) {
        if (stack_[i].exception) {
            return_charge_ = stack_[i].node;
            stack_.resize(i);
            break;
        }
    }
    fresh_ = true;
}

void Profile::skipped_turns(std::uint64_t turns, std::uint64_t turn_cycles) {
    if (turns == 0 || turn_cycles == 0) return;
    // Skips in a row (across events that change nothing) repeat the same
    // turn: the one that ended before the first of them.
    const std::uint64_t turn_end = last_ - skipped_since_charge_;
    const std::uint64_t from = turn_end >= turn_cycles ? turn_end - turn_cycles : 0;
    const std::uint64_t skipped = turns * turn_cycles;
    // Most often the whole turn is in the newest charge (a loop in one function).
    if (logged_ != 0 && turn_end >= turn_cycles) {
        const Charge& c = ring_[(logged_ - 1) & (kRing - 1)];
        if (!c.entry && c.at == turn_end && c.at - c.cycles <= from) {
            nodes_[static_cast<std::size_t>(c.node)].self += skipped;
            total_ += skipped;
            last_ += skipped;
            skipped_since_charge_ += skipped;
            return;
        }
    }
    // The charges of the turn that just ended, (from, last_]: the newest
    // entries of the record, read back from the newest.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(logged_, kRing));
    auto nth_newest = [&](std::size_t i) -> const Charge& { return ring_[(logged_ - 1 - i) & (kRing - 1)]; };
    std::uint64_t sum = 0;
    std::size_t count = 0;
    bool covered = false;
    // Cycles are charged lazily: one charge may cover blocks before the
    // turn and in it, of one function; the turn's part of it is what from
    // its start on.
    auto in_turn = [&](const Charge& c) { return c.at - c.cycles < from ? c.at - from : c.cycles; };
    // Skips in a row find the same charges (nothing charged between them).
    Turn& t = last_turn_;
    if (t.logged != logged_ || t.end != turn_end || t.cycles != turn_cycles) {
        for (; count < n; ++count) {
            const Charge& c = nth_newest(count);
            if (c.at <= from) {
                covered = true;
                break;
            }
            if (c.at > turn_end) continue;
            sum += in_turn(c);
            if (c.at - c.cycles < from) {
                covered = true;
                ++count;
                break;
            }
        }
        if (count == n && n < kRing) covered = true;  // the record holds the whole run
        t = Turn{logged_, turn_end, turn_cycles, count, covered && sum == turn_cycles};
    }
    count = t.count;
    if (t.whole) {
        for (std::size_t i = 0; i < count; ++i) {
            const Charge& c = nth_newest(i);
            if (c.at > turn_end) continue;
            Node& node = nodes_[static_cast<std::size_t>(c.node)];
            if (c.entry) node.calls += turns;
            else node.self += turns * in_turn(c);
        }
    } else {
        estimated_ += skipped;
        const int node = charge_node();
        if (node >= 0) nodes_[static_cast<std::size_t>(node)].self += skipped;
    }
    total_ += skipped;
    last_ += skipped;
    skipped_since_charge_ += skipped;
}

void Profile::skipped_block(std::uint64_t turns, std::uint64_t turn_cycles) {
    const std::uint64_t skipped = turns * turn_cycles;
    const int node = charge_node();
    if (skipped == 0 || node < 0) return;
    nodes_[static_cast<std::size_t>(node)].self += skipped;
    total_ += skipped;
    last_ += skipped;
    skipped_since_charge_ = 0;
    log(node, skipped, false);
}

void Profile::settle(std::uint64_t now) { charge_to(charge_node(), now); }

void Profile::core_reset(std::uint64_t now) {
    if (started_) settle(now);
    stack_.clear();
    return_charge_ = -1;
    started_ = false;
    fresh_ = true;
}

std::string Profile::label(const Node& n) const {
    std::string s = functions_.at(n.function).name;
    if (n.exception != 0) s += " [exception " + std::to_string(n.exception) + "]";
    return s;
}

std::string Profile::path(int node) const {
    std::vector<int> chain;
    for (int i = node; i >= 0; i = nodes_[static_cast<std::size_t>(i)].parent) chain.push_back(i);
    std::string s;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!s.empty()) s += ';';
        std::string l = label(nodes_[static_cast<std::size_t>(*it)]);
        std::replace(l.begin(), l.end(), ';', ',');  // the separator of the format
        s += l;
    }
    return s;
}

void Profile::write_folded(std::ostream& out) const {
    std::map<std::string, std::uint64_t> lines;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        if (nodes_[i].self != 0) lines[path(static_cast<int>(i))] += nodes_[i].self;
    }
    for (const auto& [p, c] : lines) out << p << ' ' << c << '\n';
}

std::vector<FunctionCost> Profile::functions() const {
    // Subtree totals: a node's parent always comes before it.
    std::vector<std::uint64_t> subtree(nodes_.size());
    for (std::size_t i = nodes_.size(); i-- > 0;) {
        subtree[i] += nodes_[i].self;
        if (nodes_[i].parent >= 0) subtree[static_cast<std::size_t>(nodes_[i].parent)] += subtree[i];
    }
    std::map<std::string, FunctionCost> by;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        const Node& n = nodes_[i];
        const std::string l = label(n);
        FunctionCost& fc = by[l];
        fc.name = l;
        fc.exception = n.exception;
        fc.exclusive += n.self;
        fc.calls += n.calls;
        bool nested = false;
        for (int a = n.parent; a >= 0 && !nested; a = nodes_[static_cast<std::size_t>(a)].parent) {
            const Node& an = nodes_[static_cast<std::size_t>(a)];
            nested = an.function == n.function && an.exception == n.exception;
        }
        if (!nested) fc.inclusive += subtree[i];
    }
    std::vector<FunctionCost> out;
    for (auto& [l, fc] : by) out.push_back(std::move(fc));
    std::stable_sort(out.begin(), out.end(), [](const FunctionCost& a, const FunctionCost& b) {
        return a.exclusive != b.exclusive ? a.exclusive > b.exclusive : a.inclusive > b.inclusive;
    });
    return out;
}

}  // namespace board::insight
