// `vistrel.logs.regex_pii_logger_handler`: a logging handler that masks
// Indonesian identity-card (KTP) and tax (NPWP) numbers, Indonesian phone
// numbers and e-mail addresses in each record's message, in place, so that
// the handlers after it write the masked text.
//
// `emit` runs on the application's thread for every record. While a handler
// still resolves its steps and patterns to the ones built here (checked once
// per record), the message takes a C++ path: the five patterns are scanned
// directly, with the host `re` module's default semantics for exactly these
// patterns, and each pattern's replace-all step is applied in one pass over
// the text. Anything a subclass or an instance attribute replaced sends the
// record through the methods as written, which call the patterns' `findall`
// and `str.replace`. A step method called with one of our own patterns on a
// plain `str` also takes the C++ path for its own pattern.
#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "modules.h"
#include "runtime/callable.h"
#include "runtime/classes.h"
#include "runtime/errors.h"
#include "runtime/guard.h"
#include "runtime/module.h"
#include "runtime/vector.h"
#include "vistrel/logs/attach.h"
#include "vistrel/logs/found_texts.h"
#include "vistrel/logs/in_place.h"

namespace vistrel::modules {

namespace {

// ============================================================================
// State
// ============================================================================

constexpr const char kKtpPattern[] =
    R"((\d{8}([04][1-9]|[1256][0-9]|[37][01])\d{2}\d{4})(?![a-zA-Z0-9]))";
constexpr const char kNpwpPattern[] =
    R"(([\d]{2}[.][\d]{3}[.][\d]{3}[.][\d][-][\d]{3}[.][\d]{3}\b))";
constexpr const char kPhonePattern[] =
    R"((?<!\w)(?:\+62|0|62)(?:8[1-9]|2[1-9]|3[1-468]|5[1-9]|7[0-8]|9[0-8])[0-9]{7,10}\b)";
constexpr const char kPhoneGroupedPattern[] =
    R"((?<!\w)(?:\+62|0|62)\s?(?:8[1-9]|2[1-9]|3[1-468]|5[1-9]|7[0-8]|9[0-8])\d{0,2}[-\s]\d{3,4}[-\s]\d{3,4}\b)";
constexpr const char kEmailPattern[] = R"(([a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}))";

constexpr const char kHidden[] = "******";
constexpr const char kHiddenTaxNumber[] = ".***.***.";

// Everything `emit` reaches through the instance, in the order it uses them.
enum Name {
    kProcess,
    kMaskKtp,
    kMaskNpwp,
    kMaskPhone,
    kMaskEmail,
    kRegexKtp,
    kRegexNpwp,
    kRegexPhone,
    kRegexEmail,
    kNameCount
};
constexpr std::array<const char*, kNameCount> kNames{
    "process_message_using_regex", "mask_ktp_number", "mask_npwp_number", "mask_phone_number",
    "mask_email_address",          "REGEX_KTP",       "REGEX_NPWP",       "REGEX_PHONE_NUMBER",
    "REGEX_EMAIL_ADDRESS"};

// The patterns as the C++ path knows them.
enum class Entity { Ktp, Npwp, Phone, PhoneGrouped, Email };

using Workspace = logs::Scratch<std::uint32_t>;

struct State {
    rt::Ref handler_cls;
    rt::Ref ktp, npwp, phone, phone_grouped, email;  // compiled at import
    rt::Ref phone_list;                              // REGEX_PHONE_NUMBER as built
    std::array<rt::Ref, kNameCount> names;           // interned
    // A handler runs as built from `emit` on while its class resolves every
    // name as built; from the steps on while it resolves all but the entry
    // step, so a subclass that overrides only that step keeps the C++ steps.
    rt::Guard from_entry, from_steps;
    logs::RecordNames record;
    rt::Ref s_enabled, s_findall, s_replace, hidden, hidden_tax_number;
    rt::Ref head2, tail2, head4, tail4;  // slice(None, k), slice(-k, None)
    Workspace workspace;                 // the replace-all's, between messages

    template <class F>
    void each(F&& f) {
        f(handler_cls);
        f(ktp);
        f(npwp);
        f(phone);
        f(phone_grouped);
        f(email);
        f(phone_list);
        for (auto& n : names) f(n);
        from_entry.each(f);
        from_steps.each(f);
        record.each(f);
        f(s_enabled);
        f(s_findall);
        f(s_replace);
        f(hidden);
        f(hidden_tax_number);
        f(head2);
        f(tail2);
        f(head4);
        f(tail4);
    }
};
using S = rt::ModuleState<State>;

// ============================================================================
// The patterns, scanned in C++
// ============================================================================
//
// Each scanner returns what `Pattern.findall` finds for its pattern, as spans
// of the text, left to right and without overlap; for these patterns the
// found text of every item is its whole match. Character classes follow
// `re` for str patterns without flags: `\d` is any Unicode decimal digit, `\w`
// any Unicode letter or number or "_", `\s` any Unicode white space; bracketed
// ranges are ASCII.

using Spans = std::vector<std::pair<std::size_t, std::size_t>>;  // (start, length)

inline bool ascii_digit(Py_UCS4 c) { return c >= '0' && c <= '9'; }
inline bool ascii_letter(Py_UCS4 c) {
    const Py_UCS4 lower = c | 0x20;
    return c < 128 && lower >= 'a' && lower <= 'z';
}
inline bool ascii_alnum(Py_UCS4 c) { return ascii_digit(c) || ascii_letter(c); }
inline bool decimal(Py_UCS4 c) { return c < 128 ? ascii_digit(c) : Py_UNICODE_ISDECIMAL(c); }
inline bool word(Py_UCS4 c) { return c < 128 ? ascii_alnum(c) || c == '_' : Py_UNICODE_ISALNUM(c); }
inline bool space(Py_UCS4 c) { return Py_UNICODE_ISSPACE(c); }
inline bool email_local(Py_UCS4 c) {
    return ascii_alnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
inline bool email_domain(Py_UCS4 c) { return ascii_alnum(c) || c == '.' || c == '-'; }

// `[04][1-9]|[1256][0-9]|[37][01]`
inline bool ktp_day(Py_UCS4 a, Py_UCS4 b) {
    switch (a) {
        case '0':
        case '4':
            return b >= '1' && b <= '9';
        case '1':
        case '2':
        case '5':
        case '6':
            return ascii_digit(b);
        case '3':
        case '7':
            return b == '0' || b == '1';
        default:
            return false;
    }
}

// `8[1-9]|2[1-9]|3[1-468]|5[1-9]|7[0-8]|9[0-8]`
inline bool phone_code(Py_UCS4 a, Py_UCS4 b) {
    switch (a) {
        case '2':
        case '5':
        case '8':
            return b >= '1' && b <= '9';
        case '3':
            return b == '1' || b == '2' || b == '3' || b == '4' || b == '6' || b == '8';
        case '7':
        case '9':
            return b >= '0' && b <= '8';
        default:
            return false;
    }
}

template <class C, class P>
std::size_t run_of(const C* s, std::size_t n, std::size_t i, std::size_t cap, P&& pred) {
    std::size_t r = 0;
    while (i + r < n && r < cap && pred(s[i + r])) ++r;
    return r;
}

// Every mismatch ends the attempt: with these patterns no other way through
// a quantifier or an alternation can succeed, because what would have to
// follow is of a class the quantifier itself consumes, or the alternatives
// start with different characters.

template <class C>
bool ktp_at(const C* s, std::size_t n, std::size_t p) {
    for (std::size_t i = 0; i < 8; ++i)
        if (!decimal(s[p + i])) return false;
    if (!ktp_day(s[p + 8], s[p + 9])) return false;
    for (std::size_t i = 10; i < 16; ++i)
        if (!decimal(s[p + i])) return false;
    return p + 16 == n || !ascii_alnum(s[p + 16]);
}

constexpr char kNpwpLayout[] = "dd.ddd.ddd.d-ddd.ddd";
constexpr std::size_t kNpwpLength = sizeof(kNpwpLayout) - 1;

template <class C>
bool npwp_at(const C* s, std::size_t n, std::size_t p) {
    for (std::size_t i = 0; i < kNpwpLength; ++i) {
        const Py_UCS4 c = s[p + i];
        if (kNpwpLayout[i] == 'd' ? !decimal(c) : c != static_cast<Py_UCS4>(kNpwpLayout[i]))
            return false;
    }
    return p + kNpwpLength == n || !word(s[p + kNpwpLength]);
}

// `(?<!\w)(?:\+62|0|62)`: the index after the prefix, or 0.
template <class C>
std::size_t phone_prefix(const C* s, std::size_t n, std::size_t p) {
    if (p > 0 && word(s[p - 1])) return 0;
    switch (s[p]) {
        case '+':
            return p + 2 < n && s[p + 1] == '6' && s[p + 2] == '2' ? p + 3 : 0;
        case '0':
            return p + 1;
        case '6':
            return p + 1 < n && s[p + 1] == '2' ? p + 2 : 0;
        default:
            return 0;
    }
}

// Match length at p, or 0.
template <class C>
std::size_t phone_at(const C* s, std::size_t n, std::size_t p) {
    std::size_t i = phone_prefix(s, n, p);
    if (!i || i + 2 > n || !phone_code(s[i], s[i + 1])) return 0;
    i += 2;
    const std::size_t r = run_of(s, n, i, 11, ascii_digit);
    if (r < 7 || r > 10) return 0;
    i += r;
    return i < n && word(s[i]) ? 0 : i - p;
}

template <class C>
std::size_t phone_grouped_at(const C* s, std::size_t n, std::size_t p) {
    std::size_t i = phone_prefix(s, n, p);
    if (!i) return 0;
    if (i < n && space(s[i])) ++i;
    if (i + 2 > n || !phone_code(s[i], s[i + 1])) return 0;
    i += 2;
    const std::size_t r = run_of(s, n, i, 3, decimal);
    if (r > 2) return 0;
    i += r;
    for (int group = 0; group < 2; ++group) {
        if (i >= n || !(s[i] == '-' || space(s[i]))) return 0;
        ++i;
        const std::size_t digits = run_of(s, n, i, 5, decimal);
        if (digits < 3 || digits > 4) return 0;
        i += digits;
    }
    return i < n && word(s[i]) ? 0 : i - p;
}

template <class C>
void scan(Entity entity, const C* s, std::size_t n, Spans& out) {
    switch (entity) {
        case Entity::Ktp:
            for (std::size_t p = 0; p + 16 <= n;) {
                if (ktp_at(s, n, p)) {
                    out.emplace_back(p, 16);
                    p += 16;
                } else {
                    ++p;
                }
            }
            return;
        case Entity::Npwp:
            for (std::size_t p = 0; p + kNpwpLength <= n;) {
                if (npwp_at(s, n, p)) {
                    out.emplace_back(p, kNpwpLength);
                    p += kNpwpLength;
                } else {
                    ++p;
                }
            }
            return;
        case Entity::Phone:
        case Entity::PhoneGrouped:
            for (std::size_t p = 0; p < n;) {
                const Py_UCS4 c = s[p];
                std::size_t len = 0;
                if (c == '+' || c == '0' || c == '6')
                    len = entity == Entity::Phone ? phone_at(s, n, p) : phone_grouped_at(s, n, p);
                if (len) {
                    out.emplace_back(p, len);
                    p += len;
                } else {
                    ++p;
                }
            }
            return;
        case Entity::Email:
            for (std::size_t p = 0; p < n;) {
                if (!email_local(s[p])) {
                    ++p;
                    continue;
                }
                // Every start inside one local-part run reaches the same "@" (or
                // none) and the same domain, so one look decides the whole run.
                std::size_t at = p;
                while (at < n && email_local(s[at])) ++at;
                if (at >= n || s[at] != '@') {
                    p = at;
                    continue;
                }
                const std::size_t q = at + 1;
                std::size_t k = q;
                while (k < n && email_domain(s[k])) ++k;
                // The greedy domain gives back one character at a time until a
                // "." followed by two letters is next: the last such "." wins.
                const std::size_t domain = k - q;
                std::size_t dot = 0;
                for (std::size_t t = domain >= 4 ? domain - 3 : 0; t >= 1; --t) {
                    if (s[q + t] == '.' && ascii_letter(s[q + t + 1]) &&
                        ascii_letter(s[q + t + 2])) {
                        dot = q + t;
                        break;
                    }
                }
                if (!dot) {
                    p = at + 1;
                    continue;
                }
                std::size_t end = dot + 1;
                while (end < n && ascii_letter(s[end])) ++end;
                out.emplace_back(p, end - p);
                p = end;
            }
            return;
    }
}

// ============================================================================
// Replace-all, in one pass per pattern
// ============================================================================
//
// As written, a step replaces every occurrence of each found text in turn,
// `text = text.replace(found, masked)`, each item working on the previous
// result. The masked value keeps the found text's first and last k characters
// in place and puts a middle holding "*" where the rest was; no found text of
// these patterns contains "*", nor starts or ends with a character that a
// middle adds. So an occurrence present after some replacements is exactly an
// occurrence in the step's starting text none of whose characters has been
// cut yet, and each `replace` call takes, left to right and without overlap,
// those intact occurrences. The step goes over its items again while any
// found text still occurs, so no number or address it found is left readable
// whole. That is what `apply_items` does, with every occurrence of every found
// text located in one pass, in time linear in the text and the found texts.

struct Mask {
    std::size_t keep;  // characters kept at each end
    const char* middle;
};

inline Mask mask_of(Entity entity) {
    switch (entity) {
        case Entity::Npwp:
            return {2, kHiddenTaxNumber};
        case Entity::Phone:
        case Entity::PhoneGrouped:
            return {4, kHidden};
        default:
            return {2, kHidden};
    }
}

template <class C, class I>
void replace_all(logs::Scratch<I>& w, const C* s, std::size_t n, const Spans& items,
                 const Mask& mask, std::vector<C>& out) {
    std::size_t total = 0;
    for (const auto& [at, len] : items) total += len;
    w.texts.reset(total);
    w.item_found.clear();
    for (const auto& [at, len] : items) w.item_found.push_back(w.texts.add(s + at, len));
    w.texts.link(w.queue);

    // Every occurrence of every found text, grouped by found text, each
    // group ascending: `places[first[id], first[id] + live[id])` holds the
    // starts of the ones not yet known to be cut.
    w.seen.clear();
    w.texts.each_occurrence(
        s, n, [&](I id, std::size_t start) { w.seen.emplace_back(id, static_cast<I>(start)); });
    const std::size_t ids = w.texts.count();
    w.first.assign(ids + 1, 0);
    w.live.assign(ids, 0);
    for (const auto& [id, start] : w.seen) ++w.first[id + 1];
    for (std::size_t id = 0; id < ids; ++id) w.first[id + 1] += w.first[id];
    w.places.resize(w.seen.size());
    for (const auto& [id, start] : w.seen) w.places[w.first[id] + w.live[id]++] = start;

    // The `replace` calls, item by item, in rounds: an occurrence skipped for
    // overlapping the one just replaced stays whole when they share only kept
    // characters, and the next round takes it. Three rounds at most, whatever
    // the text: a found text is longer than its 2k kept characters, so after
    // a call for it an occurrence left whole starts within the last k
    // characters of the one that call took just before it. What the second
    // call finds whole thus sits in clusters narrower than k, one behind each
    // occurrence the first took and more than L - k apart (L the found text's
    // length); taking one of a cluster cuts the rest, and a cluster is left
    // whole only right behind one the second call took from, never two in a
    // row, so what the third call finds whole lies more than L apart and it
    // takes all of it. The steps as written stop after that many rounds.
    w.cut.reset(n);
    w.takes.clear();  // (occurrence, found id)
    for (bool whole_left = true; whole_left;) {
        for (I id : w.item_found) {
            I* own = w.places.data() + w.first[id];
            const std::size_t len = w.texts.length(id);
            std::size_t resume = 0, kept = 0;
            for (std::size_t i = 0; i < w.live[id]; ++i) {
                const std::size_t p = own[i];
                if (w.cut.any(p, p + len)) continue;  // for good
                if (p < resume) {
                    own[kept++] = own[i];  // overlaps this call's previous match
                    continue;
                }
                w.cut.add(p + mask.keep, p + len - mask.keep);
                w.takes.emplace_back(own[i], id);
                resume = p + len;
            }
            w.live[id] = static_cast<I>(kept);
        }
        whole_left = false;
        for (std::size_t id = 0; id < ids; ++id) {
            I* own = w.places.data() + w.first[id];
            const std::size_t len = w.texts.length(static_cast<I>(id));
            std::size_t kept = 0;
            for (std::size_t i = 0; i < w.live[id]; ++i)
                if (!w.cut.any(own[i], own[i] + len)) own[kept++] = own[i];
            w.live[id] = static_cast<I>(kept);
            whole_left = whole_left || kept;
        }
    }

    std::sort(w.takes.begin(), w.takes.end());
    const std::size_t middle_len = std::char_traits<char>::length(mask.middle);
    out.clear();
    out.reserve(n + w.takes.size() * middle_len);
    std::size_t copied = 0;
    for (const auto& [p, id] : w.takes) {
        out.insert(out.end(), s + copied, s + p + mask.keep);
        for (std::size_t i = 0; i < middle_len; ++i) out.push_back(static_cast<C>(mask.middle[i]));
        copied = p + w.texts.length(id) - mask.keep;
    }
    out.insert(out.end(), s + copied, s + n);
    w.trim(n);
}

template <class C>
void apply_items(Workspace& w, const C* s, std::size_t n, const Spans& items, const Mask& mask,
                 std::vector<C>& out) {
    if (n < std::numeric_limits<std::uint32_t>::max()) {
        replace_all(w, s, n, items, mask, out);
    } else {
        logs::Scratch<std::uint64_t> wide;
        replace_all(wide, s, n, items, mask, out);
    }
}

// Runs the given patterns' steps over `text` (an exact str), in order; returns
// `text` itself when nothing was found.
template <class C>
rt::Ref mask_steps(Workspace& w, PyObject* text, std::initializer_list<Entity> entities) {
    const C* s = static_cast<const C*>(PyUnicode_DATA(text));
    std::size_t n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
    std::vector<C> buffers[2];
    int current = -1;  // which buffer holds the text; -1 for `text` itself
    Spans items;
    for (Entity entity : entities) {
        items.clear();
        scan(entity, s, n, items);
        if (items.empty()) continue;
        std::vector<C>& next = buffers[current == 0 ? 1 : 0];
        apply_items(w, s, n, items, mask_of(entity), next);
        current = current == 0 ? 1 : 0;
        s = next.data();
        n = next.size();
    }
    if (current < 0) return rt::Ref::borrow(text);
    return rt::Ref::steal(
        PyUnicode_FromKindAndData(PyUnicode_KIND(text), s, static_cast<Py_ssize_t>(n)));
}

rt::Ref mask_str(Workspace& w, PyObject* text, std::initializer_list<Entity> entities) {
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND:
            return mask_steps<Py_UCS1>(w, text, entities);
        case PyUnicode_2BYTE_KIND:
            return mask_steps<Py_UCS2>(w, text, entities);
        default:
            return mask_steps<Py_UCS4>(w, text, entities);
    }
}

// ============================================================================
// The check that the handler still runs as built
// ============================================================================

// True when `self` resolves every name from `first` on as built (its class,
// not an instance attribute) and REGEX_PHONE_NUMBER still holds our two
// patterns.
bool runs_as_built(State& st, PyObject* self, std::size_t first) {
    return (first == kProcess ? st.from_entry : st.from_steps).intact_for(self);
}

// ============================================================================
// The steps as written
// ============================================================================

// Whether replacing `found` by `masked` can be repeated until `found` no
// longer occurs: true when `found` is a str without "*" holding more
// characters than `masked` has outside its "*"s. Each such replacement then
// lowers the count of characters other than "*" in the text, so repeating
// ends; a found text of our own patterns always qualifies. Another pattern's
// short item (`masked` may hold it whole) is replaced once, as written.
bool repeatable(PyObject* found, PyObject* masked) {
    if (!PyUnicode_Check(found) || !PyUnicode_Check(masked)) return false;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(found);
    const Py_ssize_t star = PyUnicode_FindChar(found, '*', 0, length, 1);
    if (star == -2) rt::throw_pending();
    if (star >= 0) return false;
    Py_ssize_t visible = 0;
    const int kind = PyUnicode_KIND(masked);
    const void* data = PyUnicode_DATA(masked);
    for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(masked); ++i)
        visible += PyUnicode_READ(kind, data, i) != '*';
    return length > visible;
}

// Rounds of replacements a step as written runs at most. Our own patterns
// never need more (see `apply_items`), but with a replaced pattern the kept
// characters and a middle's "." can form a new occurrence, one more per round
// (`abcdefab\.` over a long run of "abcdef" uncovers one period a round), and
// repeating until none is left would take time quadratic in the text. So after
// these rounds one more pass hides every occurrence still whole entirely, one
// "*" per character: no repeated found text holds "*", so that pass leaves none
// whole and forms none, and a step costs a few single rounds on any text.
constexpr int kRounds = 3;

rt::Ref stars(Py_ssize_t length) {
    rt::Ref text = rt::Ref::steal(PyUnicode_New(length, 127));
    if (PyUnicode_Fill(text.get(), 0, length, '*') < 0) rt::throw_pending();
    return text;
}

// One pattern's items applied to `text`: for each item its found text (the
// first group for the identity-card pattern, the item itself otherwise), its
// masked value `found[:k] + middle + found[-k:]`, then `text.replace(found,
// masked)`; then, as on the C++ path, the replacements again in item order
// while any found text still occurs, for at most `kRounds` rounds in all. The
// later rounds use str's own operations on an exact str, so no code of the
// application can keep them going.
rt::Ref apply_pattern(State& st, PyObject* pattern, PyObject* text, Entity entity) {
    const bool ours = [&] {
        switch (entity) {
            case Entity::Ktp:
                return pattern == st.ktp.get();
            case Entity::Npwp:
                return pattern == st.npwp.get();
            case Entity::Email:
                return pattern == st.email.get();
            default:
                return pattern == st.phone.get() || pattern == st.phone_grouped.get();
        }
    }();
    if (ours && PyUnicode_CheckExact(text)) {
        if (entity == Entity::Phone || entity == Entity::PhoneGrouped)
            entity = pattern == st.phone.get() ? Entity::Phone : Entity::PhoneGrouped;
        return mask_str(st.workspace, text, {entity});
    }
    const Mask mask = mask_of(entity);
    PyObject* head = mask.keep == 4 ? st.head4.get() : st.head2.get();
    PyObject* tail = mask.keep == 4 ? st.tail4.get() : st.tail2.get();
    PyObject* middle = mask.middle == kHidden ? st.hidden.get() : st.hidden_tax_number.get();
    rt::Ref items = rt::Ref::steal(PyObject_CallMethodOneArg(pattern, st.s_findall.get(), text));
    rt::Ref current = rt::Ref::borrow(text);
    rt::Vector<std::pair<rt::Ref, rt::Ref>> again;  // (found, masked), in item order
    rt::for_each(items.get(), [&](rt::Ref& item) {
        rt::Ref found = item;
        if (entity == Entity::Ktp) {
            rt::Ref zero = rt::Ref::steal(PyLong_FromLong(0));
            found = item.item(zero.get());
        }
        rt::Ref start = rt::Ref::steal(PyObject_GetItem(found.get(), head));
        rt::Ref with_middle = rt::Ref::steal(PyNumber_Add(start.get(), middle));
        rt::Ref end = rt::Ref::steal(PyObject_GetItem(found.get(), tail));
        rt::Ref masked = rt::Ref::steal(PyNumber_Add(with_middle.get(), end.get()));
        PyObject* argv[3] = {current.get(), found.get(), masked.get()};
        current = rt::Ref::steal(PyObject_VectorcallMethod(st.s_replace.get(), argv, 3, nullptr));
        if (repeatable(found.get(), masked.get())) again.emplace_back(found, masked);
    });
    auto found_left = [&] {
        for (const auto& [found, masked] : again)
            if (rt::check(PyUnicode_Contains(current.get(), found.get()))) return true;
        return false;
    };
    for (int done = 1; !again.empty() && PyUnicode_CheckExact(current.get()) && found_left();
         ++done) {
        const bool hide = done == kRounds;
        for (const auto& [found, masked] : again) {
            rt::Ref by = hide ? stars(PyUnicode_GET_LENGTH(found.get())) : masked;
            current = rt::Ref::steal(PyUnicode_Replace(current.get(), found.get(), by.get(), -1));
        }
        if (hide) break;
    }
    return current;
}

rt::Ref pattern_of(State& st, PyObject* self, Name name) {
    return rt::Ref::borrow(self).attr(st.names[name].get());
}

// ============================================================================
// Types: RegexLoggerHandler
// ============================================================================

constexpr rt::Signature<2> kHandlerInitSig{
    "RegexLoggerHandler.__init__",
    {rt::arg("self"), rt::arg("pii_regex_process_enabled", rt::or_false)}};
PyObject* handler_init(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                       PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [self, enabled] = kHandlerInitSig.bind(args, nargsf, kwnames);
        State& st = S::of(module);
        rt::super(st.handler_cls.get(), self).attr("__init__").call();
        rt::Ref::borrow(self).set_attr(st.s_enabled.get(), enabled);
        return rt::Ref::none();
    });
}

constexpr rt::Signature<2> kHandlerProcessSig{"RegexLoggerHandler.process_message_using_regex",
                                              {rt::arg("self"), rt::arg("message")}};
PyObject* handler_process(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                          PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [self, message] = kHandlerProcessSig.bind(args, nargsf, kwnames);
        State& st = S::of(module);
        if (PyUnicode_CheckExact(message) && runs_as_built(st, self, kMaskKtp))
            return mask_str(
                st.workspace, message,
                {Entity::Ktp, Entity::Npwp, Entity::Phone, Entity::PhoneGrouped, Entity::Email});
        rt::Ref text = rt::Ref::borrow(message);
        for (Name step : {kMaskKtp, kMaskNpwp, kMaskPhone, kMaskEmail})
            text = rt::Ref::steal(
                PyObject_CallMethodOneArg(self, st.names[step].get(), text.get()));
        return text;
    });
}

constexpr char kMaskKtpName[] = "RegexLoggerHandler.mask_ktp_number";
constexpr char kMaskNpwpName[] = "RegexLoggerHandler.mask_npwp_number";
constexpr char kMaskEmailName[] = "RegexLoggerHandler.mask_email_address";
constexpr char kKtpParam[] = "ktp_number";
constexpr char kNpwpParam[] = "npwp_number";
constexpr char kEmailParam[] = "email_address";

template <const char* FName, const char* Param>
constexpr rt::Signature<2> kHandlerMaskSig{FName, {rt::arg("self"), rt::arg(Param)}};
template <Name PatternName, Entity E, const char* FName, const char* Param>
PyObject* handler_mask(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                       PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [self, text] = kHandlerMaskSig<FName, Param>.bind(args, nargsf, kwnames);
        State& st = S::of(module);
        rt::Ref pattern = pattern_of(st, self, PatternName);
        return apply_pattern(st, pattern.get(), text, E);
    });
}

constexpr rt::Signature<2> kHandlerMaskPhoneSig{"RegexLoggerHandler.mask_phone_number",
                                                {rt::arg("self"), rt::arg("phone_number")}};
PyObject* handler_mask_phone(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                             PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [self, text] = kHandlerMaskPhoneSig.bind(args, nargsf, kwnames);
        State& st = S::of(module);
        rt::Ref patterns = pattern_of(st, self, kRegexPhone);
        rt::Ref current = rt::Ref::borrow(text);
        rt::for_each(patterns.get(), [&](rt::Ref& pattern) {
            current = apply_pattern(st, pattern.get(), current.get(), Entity::Phone);
        });
        return current;
    });
}

constexpr rt::Signature<2> kHandlerEmitSig{"RegexLoggerHandler.emit",
                                           {rt::arg("self"), rt::arg("record")}};
PyObject* handler_emit(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                       PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [self, record] = kHandlerEmitSig.bind(args, nargsf, kwnames);
        State& st = S::of(module);
        if (!rt::Ref::borrow(self).attr(st.s_enabled.get()).truthy()) return rt::Ref::none();
        logs::rewrite_in_place(st.record, self, record, [&](const rt::Ref& message) {
            if (PyUnicode_CheckExact(message.get()) && runs_as_built(st, self, kProcess))
                return mask_str(st.workspace, message.get(),
                                {Entity::Ktp, Entity::Npwp, Entity::Phone, Entity::PhoneGrouped,
                                 Entity::Email});
            return rt::Ref::steal(
                PyObject_CallMethodOneArg(self, st.names[kProcess].get(), message.get()));
        });
        return rt::Ref::none();
    });
}

constexpr rt::FunctionSpec handler_specs[] = {
    {kHandlerInitSig, nullptr, handler_init},
    {kHandlerProcessSig,
     "Mask identity-card numbers, tax numbers, phone numbers and e-mail addresses in the "
     "message, in that order, and return the result.",
     handler_process},
    {kHandlerMaskSig<kMaskKtpName, kKtpParam>,
     "Return the text with every identity-card (KTP) number it holds masked.",
     handler_mask<kRegexKtp, Entity::Ktp, kMaskKtpName, kKtpParam>},
    {kHandlerMaskSig<kMaskNpwpName, kNpwpParam>,
     "Return the text with every tax (NPWP) number it holds masked.",
     handler_mask<kRegexNpwp, Entity::Npwp, kMaskNpwpName, kNpwpParam>},
    {kHandlerMaskPhoneSig,
     "Return the text with every phone number it holds masked, by each phone pattern in turn.",
     handler_mask_phone},
    {kHandlerMaskSig<kMaskEmailName, kEmailParam>,
     "Return the text with every e-mail address it holds masked.",
     handler_mask<kRegexEmail, Entity::Email, kMaskEmailName, kEmailParam>},
    {kHandlerEmitSig,
     "Replace the record's message with its formatted, masked text and empty its arguments, "
     "when switched on; a failure leaves the record as it was (or fully rewritten, when its class "
     "took the new arguments before raising) and goes to handleError.",
     handler_emit},
};

constexpr const char kHandlerDoc[] =
    "Handler for preprocessing log messages using regex.\n\n"
    "The record is masked in place, so only the handlers that run after this one see the "
    "masked message; a record whose masking fails is left unmasked for them.";

// ============================================================================
// Functions
// ============================================================================

constexpr rt::Signature<2> kInitRegexPiiLoggingHandlerSig{
    "init_regex_pii_logging_handler",
    {rt::arg("logger_name"), rt::arg("pii_regex_process_enabled", rt::or_false)}};
PyObject* init_regex_pii_logging_handler(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                                         PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [logger_name, enabled] = kInitRegexPiiLoggingHandlerSig.bind(args, nargsf, kwnames);
        rt::Ref handler = rt::global(module, "RegexLoggerHandler").call({enabled});
        logs::add_to_logger(module, logger_name, handler.get());
        return rt::Ref::none();
    });
}

constexpr rt::FunctionSpec init_def{
    kInitRegexPiiLoggingHandlerSig,
    "Attach a new RegexLoggerHandler to the named logger, after its existing handlers.\n\n"
    "No level, formatter, filter or propagation setting changes; each call attaches one more "
    "handler.",
    init_regex_pii_logging_handler};

// ============================================================================
// Module definition
// ============================================================================

int exec_regex_pii_logger_handler(PyObject* module) {
    return rt::boundary(-1, [&] {
        S::clear(module);  // a reload must not leak the state it replaces
        State& st = S::init(module);
        rt::Ref logging = rt::import("logging");
        rt::bind(module, "logging", logging.get());
        rt::Ref re = rt::import("re");
        rt::bind(module, "re", re.get());

        for (std::size_t i = 0; i < kNameCount; ++i) st.names[i] = rt::interned(kNames[i]);
        st.record.init();
        st.s_enabled = rt::interned("pii_regex_process_enabled");
        st.s_findall = rt::interned("findall");
        st.s_replace = rt::interned("replace");
        st.hidden = rt::str(kHidden);
        st.hidden_tax_number = rt::str(kHiddenTaxNumber);
        auto slice = [](long start, bool from_end) {
            rt::Ref k = rt::Ref::steal(PyLong_FromLong(start));
            return from_end ? rt::Ref::steal(PySlice_New(k.get(), nullptr, nullptr))
                            : rt::Ref::steal(PySlice_New(nullptr, k.get(), nullptr));
        };
        st.head2 = slice(2, false);
        st.tail2 = slice(-2, true);
        st.head4 = slice(4, false);
        st.tail4 = slice(-4, true);

        rt::Ref compile = re.attr("compile");
        auto compiled = [&](const char* pattern) { return compile.call({rt::str(pattern).get()}); };
        st.ktp = compiled(kKtpPattern);
        st.npwp = compiled(kNpwpPattern);
        st.phone = compiled(kPhonePattern);
        st.phone_grouped = compiled(kPhoneGroupedPattern);
        st.email = compiled(kEmailPattern);
        st.phone_list = rt::list();
        rt::append(st.phone_list, st.phone.get());
        rt::append(st.phone_list, st.phone_grouped.get());

        rt::ClassBuilder builder(module, "RegexLoggerHandler", {logging.attr("Handler").get()});
        builder.doc(kHandlerDoc)
            .set("REGEX_KTP", st.ktp.get())
            .set("REGEX_NPWP", st.npwp.get())
            .set("REGEX_PHONE_NUMBER", st.phone_list.get())
            .set("REGEX_EMAIL_ADDRESS", st.email.get());
        for (const rt::FunctionSpec& fn_def : handler_specs) builder.method(fn_def);
        st.handler_cls = builder.build();
        auto* handler_type = reinterpret_cast<PyTypeObject*>(st.handler_cls.get());
        for (std::size_t i = 0; i < kNameCount; ++i) {
            st.from_entry.resolves(handler_type, kNames[i]);
            if (i >= kMaskKtp) st.from_steps.resolves(handler_type, kNames[i]);
        }
        for (rt::Guard* guard : {&st.from_entry, &st.from_steps}) {
            guard->holds(st.phone_list.get(), {st.phone.get(), st.phone_grouped.get()});
            guard->arm();
        }
        rt::bind(module, "RegexLoggerHandler", st.handler_cls.get());
        rt::add_function(module, init_def);
        return 0;
    });
}

}  // namespace

PyModuleDef logs_regex_pii_logger_handler = {
    PyModuleDef_HEAD_INIT,
    logs_regex_pii_logger_handler_name,
    "Logger handler for regex-based preprocessing.",
    sizeof(State),
    nullptr,
    rt::module_slots<exec_regex_pii_logger_handler>,
    S::traverse,
    S::clear,
    S::free,
};

}  // namespace vistrel::modules
