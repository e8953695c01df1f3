// A bound on what compiling an extended regular expression may cost. glibc's
// regcomp copies the parse tree once per repetition a duplication asks for,
// so stacked or nested repetitions ("a+++++...", "((a{1,99}){1,99}){1,99}")
// grow it exponentially, and each optional copy of an interval nests one
// level deeper, which its automaton pays for quadratically ("[a-z]{1,32767}"
// takes gigabytes). The estimate, nodes times optional depth, follows that
// closely enough to refuse such patterns before regcomp sees them, and stays
// far above any pattern of real use ("a{1,2000}" passes, 32 MB in regcomp).
// A repetition stacked right on another over something that can match empty
// ("x?++++") is worse still: each one quadruples the work of the epsilon
// closures ("x?" and eleven "+" take 1 s and 250 MB, seventeen take minutes).
// And repeating a run of copies that can each match empty costs the cube of
// the run ("b*{1,160}+" takes 1 s, "b*{1,300}+" 12 s, with little memory).
#include "ops.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

namespace {

constexpr uint64_t kCap = kRegexMaxCost + 1;  // saturation point of the sums

uint64_t sat_add(uint64_t a, uint64_t b) { return a + b > kCap ? kCap : a + b; }
uint64_t sat_mul(uint64_t a, uint64_t b) { return b != 0 && a > kCap / b ? kCap : a * b; }

// A piece of the expression: the nodes it builds and how deeply optional
// copies nest inside it.
struct Cost {
    uint64_t nodes = 0;
    uint64_t depth = 0;
    bool nullable = false;  // can match the empty string
    bool repeated = false;  // ends in a duplication operator
    uint64_t run = 0;       // copies in a row that can each match empty
};

// One open group: the alternatives closed so far and the one being read,
// whose last element is what a duplication applies to.
struct Group {
    Cost closed;
    Cost seq{0, 0, true, false};  // the empty sequence matches empty
    Cost last;
    bool seq_all_nullable_before_last = true;
};

// The end of a bracket expression starting at p[i] == '[' (index of its ']'),
// or the pattern's end when it is never closed.
size_t bracket_end(const char *p, size_t n, size_t i) {
    size_t j = i + 1;
    if (j < n && p[j] == '^') ++j;
    if (j < n && p[j] == ']') ++j;  // a leading ']' is a member
    while (j < n && p[j] != ']') {
        if (p[j] == '[' && j + 1 < n && (p[j + 1] == ':' || p[j + 1] == '=' || p[j + 1] == '.')) {
            const char kind = p[j + 1];
            size_t k = j + 2;
            while (k + 1 < n && !(p[k] == kind && p[k + 1] == ']')) ++k;
            j = k + 1 < n ? k + 2 : n;
            continue;
        }
        ++j;
    }
    return j;
}

// Reads "{m}", "{m,}" or "{m,n}" at p[i]; the copies it asks for (0 when it
// is not an interval, and then '{' is an ordinary character) and in
// *optional how many of them are optional.
uint64_t interval_copies(const char *p, size_t n, size_t i, size_t *end, uint64_t *optional) {
    size_t j = i + 1;
    uint64_t m = 0, hi = 0;
    bool digits = false, comma = false, hi_digits = false;
    while (j < n && isdigit(static_cast<unsigned char>(p[j]))) m = sat_add(sat_mul(m, 10), p[j++] - '0'), digits = true;
    if (j < n && p[j] == ',') {
        comma = true;
        ++j;
        while (j < n && isdigit(static_cast<unsigned char>(p[j]))) hi = sat_add(sat_mul(hi, 10), p[j++] - '0'), hi_digits = true;
    }
    if (j >= n || p[j] != '}' || (!digits && !hi_digits)) return 0;
    *end = j;
    const uint64_t top = comma ? (hi_digits ? hi : m + 1) : m;
    *optional = top > m ? top - m : 0;
    return top > 1 ? top : 1;
}

}  // namespace

uint64_t regex_cost(const char *pattern) {
    const size_t n = strlen(pattern);
    std::vector<Group> stack(1);
    auto alternatives = [](const Group &g) {
        return Cost{sat_add(sat_add(g.closed.nodes, g.seq.nodes), 1), std::max(g.closed.depth, g.seq.depth),
                    g.closed.nullable || g.seq.nullable, false,
                    // a group that can match empty is itself one such copy
                    std::max({g.closed.run, g.seq.run, uint64_t{g.closed.nullable || g.seq.nullable}})};
    };
    uint64_t closures = 0;  // the epsilon-closure work of repeated nullable runs
    for (size_t i = 0; i < n; ++i) {
        const char c = pattern[i];
        Cost atom{1, 0, false, false};
        uint64_t copies = 0, optional = 0;
        bool makes_nullable = false;
        switch (c) {
        case '\\':
            if (i + 1 < n) ++i;
            break;
        case '[':
            i = bracket_end(pattern, n, i);
            break;
        case '(':
            stack.emplace_back();
            continue;
        case ')':
            if (stack.size() > 1) {
                atom = alternatives(stack.back());
                stack.pop_back();
            }
            break;
        case '|': {
            Group &g = stack.back();
            g.closed = alternatives(g);
            g.seq = Cost{0, 0, true, false};
            g.last = Cost{};
            g.seq_all_nullable_before_last = true;
            continue;
        }
        case '*':
        case '?':
            copies = 1, optional = 1, makes_nullable = true;
            break;
        case '+':
            copies = 2, optional = 1;  // "a+" is read as "aa*"
            break;
        case '{': {
            size_t end = i;
            copies = interval_copies(pattern, n, i, &end, &optional);
            if (copies) {
                i = end;
                makes_nullable = optional == copies;  // a lower bound of 0
            }
            break;
        }
        default:
            break;
        }
        Group &g = stack.back();
        if (copies) {
            // The last element stands `copies` times (plus the node that
            // repeats it), its optional copies one inside the other.
            if (g.last.repeated && g.last.nullable) copies = std::max<uint64_t>(copies, 4);
            const bool nullable = g.last.nullable || makes_nullable;
            const uint64_t run = g.last.nullable ? sat_mul(g.last.run, copies) : (nullable ? 1 : 0);
            // The closures span every nullable copy the repetition makes,
            // loops inside them included.
            const uint64_t span = std::max(g.last.run, run);
            if (g.last.nullable) closures = sat_add(closures, sat_mul(sat_mul(span, span), span));
            if (closures > kRegexMaxCost / 4) return kCap;
            const Cost grown{sat_add(sat_mul(g.last.nodes, copies), 1), sat_add(g.last.depth, optional), nullable,
                             true, run};
            g.seq.nodes = sat_add(g.seq.nodes - g.last.nodes, grown.nodes);
            g.seq.depth = std::max(g.seq.depth, grown.depth);
            g.seq.nullable = g.seq_all_nullable_before_last && grown.nullable;
            g.seq.run = sat_add(g.seq.run - g.last.run, grown.run);
            g.last = grown;
        } else {
            g.seq_all_nullable_before_last = g.seq.nodes == 0 || g.seq.nullable;
            g.seq.nodes = sat_add(g.seq.nodes, atom.nodes);
            g.seq.depth = std::max(g.seq.depth, atom.depth);
            g.seq.nullable = g.seq_all_nullable_before_last && atom.nullable;
            g.seq.run = atom.nullable ? sat_add(g.seq.run, atom.run) : g.seq.run;
            g.last = atom;
        }
        if (g.seq.nodes >= kCap) return kCap;
    }
    while (stack.size() > 1) {  // unclosed groups: regcomp refuses them, the sum still counts
        const Cost inner = alternatives(stack.back());
        stack.pop_back();
        stack.back().seq.nodes = sat_add(stack.back().seq.nodes, inner.nodes);
        stack.back().seq.depth = std::max(stack.back().seq.depth, inner.depth);
    }
    const Cost total = alternatives(stack.back());
    // Each node costs regcomp a few hundred bytes however shallow the tree
    // ("x{777}{77}{27}", 1.6 million nodes, takes 340 MB).
    if (total.nodes > kRegexMaxNodes) return kCap;
    return sat_mul(total.nodes, sat_add(total.depth, 1));
}
