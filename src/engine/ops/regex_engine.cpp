// The --regex line test without a regexec call per line: a POSIX extended
// expression that this parser can prove it reads as glibc does is rewritten
// for RE2 (Latin-1, bytes) and searched across whole blocks of lines, behind
// a required-literal prefilter where the expression has one; anything else
// keeps regexec on every line.
#include "ops.h"

#include <re2/re2.h>

#include <algorithm>
#include <bitset>
#include <cctype>
#include <cstring>
#include <memory>
#include <new>

namespace {

using ByteSet = std::bitset<256>;

constexpr int kMaxRepeat = 1000;        // RE2's own ceiling on a counted repetition
constexpr size_t kMaxExact = 16;        // strings kept when a node's whole language is listed
constexpr size_t kMaxLiteralLen = 64;   // and their length
constexpr size_t kMinLiteralLen = 2;    // shorter ones find too many candidates
constexpr size_t kExactSetChars = 4;
constexpr int kMaxDepth = 64;           // nested groups the parser follows
constexpr int kMaxStacked = 4;          // operators on one atom, as in a*+    // a class with at most this many bytes lists them

// A node of the parsed expression.
struct Node {
    enum Kind { kSet, kEmpty, kBol, kEol, kConcat, kAlt, kRepeat } kind;
    ByteSet set;                  // kSet
    std::vector<Node> kids;       // kConcat, kAlt, kRepeat (one)
    int min = 0, max = 0;         // kRepeat; max -1 is unbounded
};

// Reads a POSIX extended expression as glibc's regcomp does in a single-byte
// locale, for the forms whose meaning is certain. Every form it is unsure of
// (backreferences, GNU escapes, collating elements, equivalence classes,
// operators in odd places, counts above RE2's ceiling) makes it give up, and
// the expression stays with regexec.
struct Parser {
    const unsigned char *p;
    const unsigned char *end;
    bool icase;
    bool ok = true;
    int depth = 0;  // open groups: deep nesting is left to regexec

    bool at_end() const { return p >= end; }
    int peek(size_t k = 0) const { return p + k < end ? p[k] : -1; }
    Node fail() {
        ok = false;
        return Node{Node::kEmpty, {}, {}, 0, 0};
    }

    static ByteSet fold(const ByteSet &s) {  // closed under the ASCII case pairs
        ByteSet out = s;
        for (int c = 'a'; c <= 'z'; ++c)
            if (s[c] || s[c - 32]) out.set(c), out.set(c - 32);
        return out;
    }
    Node set_node(ByteSet s) {
        if (icase) s = fold(s);
        // Lines never hold a line feed, and the text tested ends at its
        // first NUL: neither byte can be part of a match.
        s.reset('\n');
        s.reset(0);
        return Node{Node::kSet, s, {}, 0, 0};
    }

    Node alt() {
        Node first = concat();
        if (!ok || peek() != '|') return first;
        Node n{Node::kAlt, {}, {}, 0, 0};
        n.kids.push_back(std::move(first));
        while (ok && peek() == '|') {
            ++p;
            n.kids.push_back(concat());
        }
        return n;
    }

    Node concat() {
        Node n{Node::kConcat, {}, {}, 0, 0};
        while (ok && !at_end() && peek() != '|' && peek() != ')') n.kids.push_back(piece());
        return n;
    }

    Node piece() {
        const int c = peek();
        if (c == '*' || c == '+' || c == '?' || c == '{') return fail();  // an operator with nothing before it
        Node a = atom();
        const bool anchor = a.kind == Node::kBol || a.kind == Node::kEol;
        for (int stacked = 0; ok && !at_end(); ++stacked) {
            int lo, hi;
            const int op = peek();
            if (op == '*') lo = 0, hi = -1;
            else if (op == '+') lo = 1, hi = -1;
            else if (op == '?') lo = 0, hi = 1;
            else if (op == '{') {
                if (!interval(&lo, &hi)) return fail();
                --p;  // interval() stops past the '}'; the shared ++p below takes it back
            } else break;
            ++p;
            if (anchor || stacked == kMaxStacked) return fail();
            Node r{Node::kRepeat, {}, {}, lo, hi};
            r.kids.push_back(std::move(a));
            a = std::move(r);
        }
        return a;
    }

    // "{m}", "{m,}", "{m,n}" or "{,n}", p at the '{'; leaves p after the '}'.
    bool interval(int *lo, int *hi) {
        const unsigned char *q = p + 1;
        auto number = [&](int *out) {
            if (q >= end || !isdigit(*q)) return false;
            long v = 0;
            while (q < end && isdigit(*q)) {
                v = v * 10 + (*q++ - '0');
                if (v > kMaxRepeat) return false;
            }
            *out = static_cast<int>(v);
            return true;
        };
        bool has_lo = number(lo);
        if (!has_lo) *lo = 0;
        if (q < end && *q == ',') {
            ++q;
            if (!number(hi)) *hi = -1;
            else if (*hi < *lo) return false;
            if (!has_lo && *hi < 0) return false;  // "{,}"
        } else {
            if (!has_lo) return false;
            *hi = *lo;
        }
        if (q >= end || *q != '}') return false;
        p = q + 1;
        return true;
    }

    Node atom() {
        const int c = *p++;
        switch (c) {
            case '(': {
                if (peek() == '*' || peek() == '+' || peek() == '?' || peek() == '{') return fail();
                if (++depth > kMaxDepth) return fail();
                Node inner = alt();
                --depth;
                if (!ok || peek() != ')') return fail();
                ++p;
                return inner;
            }
            case ')': return fail();  // unmatched
            case '^': return Node{Node::kBol, {}, {}, 0, 0};
            case '$': return Node{Node::kEol, {}, {}, 0, 0};
            case '.': return set_node(ByteSet().set());
            case '[': return bracket();
            case '\\': {
                const int e = peek();
                // Only a quoted punctuation mark means itself for sure: GNU
                // gives \w \s \b \< \> \` \' and digits meanings of their own.
                if (e < 0 || e >= 0x80 || isalnum(e) || e == '<' || e == '>' || e == '`' || e == '\'') return fail();
                ++p;
                return literal(e);
            }
            default: return literal(c);
        }
    }

    Node literal(int c) {
        ByteSet s;
        s.set(static_cast<size_t>(c));
        return set_node(s);
    }

    static bool named_class(const std::string &name, ByteSet *out) {
        static const struct {
            const char *name;
            int (*test)(int);
        } classes[] = {{"alpha", isalpha}, {"digit", isdigit}, {"alnum", isalnum}, {"upper", isupper},
                       {"lower", islower}, {"space", isspace}, {"blank", isblank}, {"punct", ispunct},
                       {"print", isprint}, {"graph", isgraph}, {"cntrl", iscntrl}, {"xdigit", isxdigit}};
        for (const auto &k : classes) {
            if (name != k.name) continue;
            for (int c = 0; c < 256; ++c)
                if (k.test(c)) out->set(static_cast<size_t>(c));
            return true;
        }
        return false;
    }

    static bool is_letter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

    // A bracket expression, p just after the '['.
    Node bracket() {
        ByteSet s;
        const bool negate = peek() == '^';
        if (negate) ++p;
        bool first = true;
        for (;;) {
            if (at_end()) return fail();
            int c = *p;
            if (c == ']' && !first) {
                ++p;
                break;
            }
            first = false;
            if (c == '[' && (peek(1) == '.' || peek(1) == '=')) return fail();
            if (c == '[' && peek(1) == ':') {
                const unsigned char *q = p + 2;
                while (q + 1 < end && !(q[0] == ':' && q[1] == ']')) ++q;
                if (q + 1 >= end) return fail();
                if (!named_class(std::string(p + 2, q), &s)) return fail();
                p = q + 2;
                if (peek() == '-' && peek(1) != ']') return fail();  // a class as a range end
                continue;
            }
            ++p;
            if (peek() == '-' && peek(1) != ']' && peek(1) >= 0) {
                const int d = peek(1);
                if (d == '[') return fail();
                p += 2;
                if (d < c) return fail();
                // Ranges stay inside ASCII; under -i, a range must not mix
                // letters of one case with other bytes.
                if (c >= 0x80 || d >= 0x80) return fail();
                if (icase) {
                    bool lower = c >= 'a' && d <= 'z', upper = c >= 'A' && d <= 'Z';
                    bool letters = false;
                    for (int x = c; x <= d; ++x) letters = letters || is_letter(x);
                    if (letters && !lower && !upper) return fail();
                }
                for (int x = c; x <= d; ++x) s.set(static_cast<size_t>(x));
                if (peek() == '-' && peek(1) != ']') return fail();  // "a-c-e"
                continue;
            }
            s.set(static_cast<size_t>(c));
        }
        if (icase) s = fold(s);
        if (negate) s.flip();
        return set_node(s);
    }
};

// glibc lets an anchor inside a repeated group match where it would not
// stand alone ("(^a){2}" finds "aa"): such expressions stay with regexec.
bool anchor_repeated(const Node &n, bool inside) {
    if (n.kind == Node::kBol || n.kind == Node::kEol) return inside;
    for (const Node &k : n.kids)
        if (anchor_repeated(k, inside || n.kind == Node::kRepeat)) return true;
    return false;
}

// ---- RE2 pattern text ----

void put_byte(std::string &out, int c) {
    char buf[12];
    snprintf(buf, sizeof buf, "\\x{%02x}", c);
    out += buf;
}

void put_set(std::string &out, const ByteSet &s) {
    if (s.none()) {  // can never match
        out += "[^\\x{00}-\\x{ff}]";
        return;
    }
    if (s.count() == 1) {
        for (int c = 0; c < 256; ++c) {
            if (!s[c]) continue;
            if (c < 0x80) {
                put_byte(out, c);
            } else {
                // RE2 (2022-06) loses the Latin-1 reading of a byte above 127
                // when it factors literal prefixes out of an alternation
                // ("\xc9A|\xc9" then matches nothing). A class with the NUL,
                // which no text it searches holds, is never such a literal.
                out += "[\\x{00}";
                put_byte(out, c);
                out += ']';
            }
        }
        return;
    }
    out += '[';
    for (int c = 0; c < 256;) {
        if (!s[c]) {
            ++c;
            continue;
        }
        int d = c;
        while (d + 1 < 256 && s[d + 1]) ++d;
        put_byte(out, c);
        if (d > c) {
            out += '-';
            put_byte(out, d);
        }
        c = d + 1;
    }
    out += ']';
}

// True when a ^ stands after a $ in the expression's text: then $ cannot
// take in a line's final carriage return in the block form (the ^ after it
// would no longer be where the line test puts it).
bool bol_after_eol(const Node &n, bool *seen_eol) {
    if (n.kind == Node::kEol) *seen_eol = true;
    if (n.kind == Node::kBol && *seen_eol) return true;
    for (const Node &k : n.kids)
        if (bol_after_eol(k, seen_eol)) return true;
    return false;
}

// For one line (the text is the line): anchors at the text's ends. For a
// block of lines: ^ after any line feed, and $ before one, with the line's
// final carriage return (which the line test removes) allowed before it.
// Lines holding a NUL never reach the block form.
void emit(std::string &out, const Node &n, bool block) {
    switch (n.kind) {
        case Node::kSet: put_set(out, n.set); break;
        case Node::kEmpty: out += "(?:)"; break;
        case Node::kBol: out += block ? "(?m:^)" : "\\A"; break;
        case Node::kEol: out += block ? "(?:\\x{0d}?(?m:$))" : "\\z"; break;
        case Node::kConcat:
            out += "(?:";
            for (const Node &k : n.kids) emit(out, k, block);
            out += ')';
            break;
        case Node::kAlt:
            out += "(?:";
            for (size_t i = 0; i < n.kids.size(); ++i) {
                if (i) out += '|';
                emit(out, n.kids[i], block);
            }
            out += ')';
            break;
        case Node::kRepeat: {
            out += "(?:";
            emit(out, n.kids[0], block);
            out += ')';
            char buf[32];
            if (n.max < 0) snprintf(buf, sizeof buf, "{%d,}", n.min);
            else snprintf(buf, sizeof buf, "{%d,%d}", n.min, n.max);
            out += buf;
            break;
        }
    }
}

// ---- required literals ----

// What a node tells the prefilter: when exact, the node's whole language as
// a short list of strings; required, a list of strings one of which occurs
// in every match (has_required false: nothing is known).
struct Facts {
    bool exact = false;
    std::vector<std::string> strings;
    bool has_required = false;
    std::vector<std::string> required;
};

void dedupe(std::vector<std::string> &v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Bigger is better: the shortest string's length first, fewer strings next.
long score(const std::vector<std::string> &v) {
    if (v.empty() || v.size() > kMaxLiterals) return -1;
    size_t shortest = SIZE_MAX;
    for (const auto &s : v) shortest = std::min(shortest, s.size());
    if (shortest == 0) return -1;
    return static_cast<long>(std::min<size_t>(shortest, kMaxLiteralLen)) * 100 - static_cast<long>(v.size());
}

void offer(Facts &f, const std::vector<std::string> &cand) {
    if (score(cand) < 0) return;
    if (!f.has_required || score(cand) > score(f.required)) {
        f.has_required = true;
        f.required = cand;
    }
}

// Letters are searched folded under -i, so exact strings are kept lower-case.
Facts facts(const Node &n, bool icase) {
    Facts f;
    switch (n.kind) {
        case Node::kSet:
            if (n.set.count() >= 1 && n.set.count() <= (icase ? 2 * kExactSetChars : kExactSetChars)) {
                f.exact = true;
                for (int c = 0; c < 256; ++c)
                    if (n.set[c]) f.strings.emplace_back(1, static_cast<char>(icase ? tolower(c) : c));
                dedupe(f.strings);
                if (f.strings.size() > kExactSetChars) f = Facts{};
            }
            break;
        case Node::kEmpty:
        case Node::kBol:
        case Node::kEol:
            f.exact = true;
            f.strings = {""};
            break;
        case Node::kConcat: {
            std::vector<std::string> run{""};
            bool in_run = true, whole = true;
            for (const Node &k : n.kids) {
                Facts kf = facts(k, icase);
                if (kf.has_required) offer(f, kf.required);
                bool merged = false;
                if (in_run && kf.exact && run.size() * kf.strings.size() <= kMaxExact) {
                    std::vector<std::string> next;
                    bool fits = true;
                    for (const auto &a : run)
                        for (const auto &b : kf.strings) {
                            if (a.size() + b.size() > kMaxLiteralLen) fits = false;
                            next.push_back(a + b);
                        }
                    if (fits) {
                        dedupe(next);
                        run = std::move(next);
                        merged = true;
                    }
                }
                if (!merged) {
                    whole = false;
                    if (in_run) offer(f, run);
                    in_run = kf.exact;
                    if (in_run) run = kf.strings;
                }
            }
            if (in_run) offer(f, run);
            if (whole) {
                f.exact = true;
                f.strings = run;
            }
            break;
        }
        case Node::kAlt: {
            bool all_exact = true, all_required = true;
            std::vector<std::string> any, req;
            for (const Node &k : n.kids) {
                Facts kf = facts(k, icase);
                if (kf.exact) any.insert(any.end(), kf.strings.begin(), kf.strings.end());
                else all_exact = false;
                // A branch contributes its exact language when that scores
                // better than what it requires.
                const std::vector<std::string> *best = kf.has_required ? &kf.required : nullptr;
                if (kf.exact && (!best || score(kf.strings) > score(*best))) best = &kf.strings;
                if (best && score(*best) >= 0) req.insert(req.end(), best->begin(), best->end());
                else all_required = false;
            }
            dedupe(any);
            if (all_exact && any.size() <= kMaxExact) {
                f.exact = true;
                f.strings = any;
            }
            if (all_required) {
                dedupe(req);
                offer(f, req);
            }
            if (f.exact) offer(f, f.strings);
            break;
        }
        case Node::kRepeat: {
            Facts kf = facts(n.kids[0], icase);
            if (n.min >= 1) {
                if (kf.has_required) offer(f, kf.required);
                if (kf.exact) offer(f, kf.strings);
            }
            if (n.min == 1 && n.max == 1 && kf.exact) {
                f.exact = true;
                f.strings = kf.strings;
            }
            break;
        }
    }
    return f;
}

std::unique_ptr<re2::RE2> compile(const std::string &text) {
    re2::RE2::Options o;
    o.set_encoding(re2::RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    o.set_never_capture(true);
    auto re = std::unique_ptr<re2::RE2>(new (std::nothrow) re2::RE2(text, o));
    if (!re || !re->ok()) return nullptr;
    return re;
}

}  // namespace

RegexProgram::RegexProgram() = default;
RegexProgram::~RegexProgram() = default;

int regex_program_build(RegexProgram *rp, const char *pattern, int icase) {
    rp->mode = RegexMode::kRegexec;
    rp->line_re.reset();
    rp->block_re.reset();
    rp->literals.clear();
    // RE2 reads bytes as Latin-1 characters, as regexec does only in a
    // single-byte locale; under -i, bytes above 127 fold by the locale.
    if (MB_CUR_MAX != 1) return 0;
    const size_t len = strlen(pattern);
    const auto *bytes = reinterpret_cast<const unsigned char *>(pattern);
    if (icase && std::any_of(bytes, bytes + len, [](unsigned char c) { return c >= 0x80; })) return 0;
    try {
        Parser parser{bytes, bytes + len, icase != 0};
        Node root = parser.alt();
        if (!parser.ok || !parser.at_end() || anchor_repeated(root, false)) return 0;
        std::string line_text, block_text;
        emit(line_text, root, false);
        emit(block_text, root, true);
        rp->line_re = compile(line_text);
        rp->block_re = compile(block_text);
        if (!rp->line_re || !rp->block_re) {  // too large for RE2, say
            rp->line_re.reset();
            rp->block_re.reset();
            return 0;
        }
        Facts f = facts(root, icase != 0);
        std::vector<std::string> lits;
        if (f.exact) offer(f, f.strings);
        if (f.has_required) {
            size_t shortest = SIZE_MAX;
            for (const auto &s : f.required) shortest = std::min(shortest, s.size());
            if (shortest >= kMinLiteralLen) lits = f.required;
        }
        // Literals are made of bytes other than NUL and line feed; under -i
        // they are lower-case already and found with ASCII folding.
        for (const auto &s : lits) rp->literals.push_back(FixedPattern{s, icase != 0});
        rp->mode = rp->literals.empty() ? RegexMode::kBlockScan : RegexMode::kLiterals;
        bool seen_eol = false;
        rp->cr_lines_apart = bol_after_eol(root, &seen_eol);
    } catch (const std::bad_alloc &) {
        rp->line_re.reset();
        rp->block_re.reset();
        rp->literals.clear();
        return -1;
    }
    return 0;
}

bool regex_line_matches(const RegexProgram &rp, const unsigned char *p, size_t len) {
    // The text ends at its first NUL, as regexec sees it.
    if (const void *nul = memchr(p, 0, len)) len = static_cast<size_t>(static_cast<const unsigned char *>(nul) - p);
    return re2::RE2::PartialMatch(re2::StringPiece(reinterpret_cast<const char *>(p), len), *rp.line_re);
}

size_t regex_block_find(const RegexProgram &rp, RegexCursor *cur, const unsigned char *b, size_t from, size_t len,
                        bool *exact) {
    *exact = false;
    if (from >= len) return kNotFound;
    if (rp.mode == RegexMode::kLiterals) {
        // Each literal's next occurrence is looked for again only once the
        // search has passed it, so the block is read once per literal.
        size_t best = kNotFound;
        for (size_t i = 0; i < rp.literals.size(); ++i) {
            size_t &next = cur->next[i];
            if (next == RegexCursor::kUnknown || (next != kNotFound && next < from)) {
                const size_t at = fixed_find(rp.literals[i], b + from, len - from);
                next = at == kNotFound ? kNotFound : from + at;
            }
            best = std::min(best, next);
        }
        return best;
    }
    re2::StringPiece text(reinterpret_cast<const char *>(b), len), m;
    if (!rp.block_re->Match(text, from, len, re2::RE2::UNANCHORED, &m, 1)) return kNotFound;
    const size_t at = static_cast<size_t>(m.data() - text.data());
    if (at >= len) return kNotFound;  // the empty "line" after the final line feed
    *exact = true;
    return at;
}
