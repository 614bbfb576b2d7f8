// Where a masking step's found texts occur, and which of those occurrences a
// replace-all has cut.
//
// `FoundTexts` is an Aho-Corasick automaton over a step's distinct found
// texts: built in time linear in their total length, it reports every
// occurrence of every one of them in one pass over the text, however many
// lengths they have and however they nest. `I` numbers its states; the
// distinct found texts of a text hold fewer characters than it does, so 32
// bits serve any text shorter than 2^32 characters. `CutSet` answers whether
// an occurrence is still whole in a few word reads, however long it is.
#pragma once

#include <Python.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vistrel::logs {

template <class I>
class FoundTexts {
public:
    static constexpr I kNone = static_cast<I>(-1);

    // Empties the automaton for found texts of `most` characters in all.
    void reset(std::size_t most) {
        states_.clear();
        // Many found texts share prefixes or repeat: a large reservation
        // waits for the states to come.
        states_.reserve(std::min<std::size_t>(most, kFirstStates) + 1);
        states_.push_back(State{kNone, 0, 0, 0, kNone, kNone, false});
        edges_.assign(16, Edge{kEmpty, 0});
        shift_ = 64 - 4;
        stored_ = 0;
        root_.fill(kNone);
        lengths_.clear();
    }

    // The id of `s[0, len)`: ids count from 0 in the order first added, and
    // the same text always gets the same one.
    template <class C>
    I add(const C* s, std::size_t len) {
        I state = 0;
        for (std::size_t i = 0; i < len; ++i) {
            I next = child(state, s[i]);
            if (next == kNone) next = add_child(state, s[i]);
            state = next;
        }
        if (states_[state].id == kNone) {
            states_[state].id = static_cast<I>(lengths_.size());
            lengths_.push_back(len);
        }
        return states_[state].id;
    }

    std::size_t count() const { return lengths_.size(); }
    std::size_t length(I id) const { return lengths_[id]; }

    // The failure and dictionary links, once every text is in, breadth
    // first: the states a link is found through are all shallower than the
    // state, so they are linked already. `queue` is working memory.
    void link(std::vector<I>& queue) {
        queue.resize(states_.size());
        std::size_t tail = 0;
        for (I v = states_[0].first; v != kNone; v = states_[v].sibling) queue[tail++] = v;
        for (std::size_t head = 0; head < tail; ++head) {
            const I parent = queue[head];
            for (I v = states_[parent].first; v != kNone; v = states_[v].sibling) {
                queue[tail++] = v;
                State& st = states_[v];
                I from = states_[parent].fail, to;
                while ((to = child(from, st.c)) == kNone && from != 0) from = states_[from].fail;
                st.fail = to == kNone ? 0 : to;
                st.dict = states_[st.fail].id != kNone ? st.fail : states_[st.fail].dict;
            }
        }
    }

    // `f(id, start)` for every occurrence of a found text in `s[0, n)`, by
    // ascending end, and for one end by descending length.
    template <class C, class F>
    void each_occurrence(const C* s, std::size_t n, F&& f) const {
        I state = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const Py_UCS4 c = s[i];
            I next;
            if (state == 0) {
                // Most of a text passes here: the root ends no found text.
                next = c < 128 ? root_[c] : child(0, c);
                if (next == kNone) continue;
            } else {
                while ((next = child(state, c)) == kNone && state != 0) state = states_[state].fail;
                if (next == kNone) {
                    state = 0;
                    continue;
                }
            }
            state = next;
            const State& at = states_[state];
            for (I v = at.id != kNone ? state : at.dict; v != 0; v = states_[v].dict) {
                const I id = states_[v].id;
                f(id, i + 1 - lengths_[id]);
            }
        }
    }

private:
    struct State {
        I id;  // the found text the state spells whole, or kNone
        I fail, dict;
        Py_UCS4 c;   // on the edge from the parent
        I first;     // the first child added, or kNone
        I sibling;   // the parent's next child, or kNone
        bool more;   // children beyond the first, in the table
    };
    static constexpr std::size_t kFirstStates = 2048;

    // A state's first edge lives in the state, the root's ASCII edges in an
    // array, and the rest in one open-addressing table keyed by state and
    // character, at most half full. Every child is also on its parent's
    // list, from `first` through `sibling`.
    struct Edge {
        std::uint64_t key;
        I to;
    };
    static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
    static std::uint64_t key(I state, Py_UCS4 c) {
        return static_cast<std::uint64_t>(state) << 21 | c;
    }
    std::size_t slot(std::uint64_t k) const {
        return static_cast<std::size_t>((k * 0x9e3779b97f4a7c15ULL) >> shift_);
    }

    // Most states have one child, added right after them: it is found beside
    // them, and only a state that branches asks the table.
    I child(I state, Py_UCS4 c) const {
        if (state == 0 && c < 128) return root_[c];
        const State& at = states_[state];
        if (at.first != kNone && states_[at.first].c == c) return at.first;
        if (!at.more) return kNone;
        const std::uint64_t k = key(state, c);
        const std::size_t mask = edges_.size() - 1;
        for (std::size_t i = slot(k);; i = (i + 1) & mask) {
            if (edges_[i].key == k) return edges_[i].to;
            if (edges_[i].key == kEmpty) return kNone;
        }
    }

    I add_child(I state, Py_UCS4 c) {
        const I next = static_cast<I>(states_.size());
        states_.push_back(State{kNone, 0, 0, c, kNone, kNone, false});
        State& parent = states_[state];
        if (parent.first == kNone) {
            parent.first = next;
        } else {
            State& first = states_[parent.first];
            states_[next].sibling = first.sibling;
            first.sibling = next;
        }
        if (state == 0 && c < 128) {
            root_[c] = next;
        } else if (parent.first != next) {
            parent.more = true;
            if (2 * (stored_ + 1) > edges_.size()) grow();
            put(Edge{key(state, c), next});
            ++stored_;
        }
        return next;
    }

    void put(const Edge& edge) {
        const std::size_t mask = edges_.size() - 1;
        std::size_t i = slot(edge.key);
        while (edges_[i].key != kEmpty) i = (i + 1) & mask;
        edges_[i] = edge;
    }

    void grow() {
        spare_.assign(2 * edges_.size(), Edge{kEmpty, 0});
        spare_.swap(edges_);
        shift_ = 64 - std::countr_zero(edges_.size());
        for (const Edge& edge : spare_)
            if (edge.key != kEmpty) put(edge);
    }

    std::vector<State> states_;
    std::vector<Edge> edges_, spare_;  // spare_: the table before it last grew
    std::size_t stored_ = 0;
    int shift_ = 64;
    std::array<I, 128> root_;
    std::vector<std::size_t> lengths_;  // by id
};

// The positions cut so far: a bit per position, and above it a bit per
// nonzero word of the level below, up to a single word. The first cut at or
// after a position is a few word reads away, so whether an occurrence is
// still whole costs the same however long it is.
class CutSet {
public:
    // No position of `[0, n)` cut.
    void reset(std::size_t n) {
        levels_ = 0;
        std::size_t words = 0, bits = std::max<std::size_t>(n, 1);
        do {
            bits = (bits + 63) / 64;
            start_[levels_] = words;
            size_[levels_++] = bits;
            words += bits;
        } while (bits > 1);
        words_.assign(words, 0);
    }

    // Cuts the positions `[from, to)`.
    void add(std::size_t from, std::size_t to) {
        if (from >= to) return;
        const std::size_t first = from >> 6, last = (to - 1) >> 6;
        for (std::size_t w = first; w <= last; ++w) {
            std::uint64_t bits = ~std::uint64_t{0};
            if (w == first) bits &= ~std::uint64_t{0} << (from & 63);
            if (w == last) bits &= ~std::uint64_t{0} >> (63 - ((to - 1) & 63));
            std::uint64_t& word = words_[w];
            const bool was_empty = word == 0;
            word |= bits;
            if (was_empty) mark_above(w);
        }
    }

    // Whether any of `[from, to)` is cut.
    bool any(std::size_t from, std::size_t to) const { return from < to && first_from(from) < to; }

private:
    std::uint64_t word(std::size_t level, std::size_t index) const {
        return words_[start_[level] + index];
    }

    void mark_above(std::size_t index) {
        for (std::size_t level = 1; level < levels_; ++level) {
            std::uint64_t& word = words_[start_[level] + (index >> 6)];
            const bool was_empty = word == 0;
            word |= std::uint64_t{1} << (index & 63);
            if (!was_empty) return;
            index >>= 6;
        }
    }

    // The first cut position at or after `p`, or SIZE_MAX.
    std::size_t first_from(std::size_t p) const {
        std::size_t level = 0, at = p;
        for (;; ++level) {
            if (level == levels_) return SIZE_MAX;
            const std::size_t w = at >> 6;
            if (w >= size_[level]) return SIZE_MAX;
            const std::uint64_t bits = word(level, w) & (~std::uint64_t{0} << (at & 63));
            if (bits) {
                at = (w << 6) | static_cast<std::size_t>(std::countr_zero(bits));
                break;
            }
            at = w + 1;
        }
        while (level-- > 0)
            at = (at << 6) | static_cast<std::size_t>(std::countr_zero(word(level, at)));
        return at;
    }

    std::vector<std::uint64_t> words_;  // level 0 first
    std::size_t levels_ = 0;
    std::array<std::size_t, 12> start_{}, size_{};  // 64^12 positions is beyond any text
};

// A replace-all's working memory, kept in a module's state from one message
// to the next so that a short message allocates nothing. A replace-all runs
// under the interpreter lock and calls no Python code, so it is never entered
// twice at once; what a long message grew is given back afterwards.
template <class I>
struct Scratch {
    FoundTexts<I> texts;
    CutSet cut;
    std::vector<I> item_found, queue, first, live, places;
    std::vector<std::pair<I, I>> seen, takes;

    void trim(std::size_t n) {
        if (std::max(n, seen.capacity()) > kKept) *this = Scratch{};
    }
    static constexpr std::size_t kKept = 1 << 16;
};

}  // namespace vistrel::logs
