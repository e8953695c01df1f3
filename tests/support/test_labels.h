// CTest labels, set where a test is defined. A test that starts threads (zip
// workers, nested walks inside workers, concurrent walks, std::thread) is
// written THREADED_TEST, THREADED_TEST_F or THREADED_TEST_P instead of
// TEST, TEST_F or TEST_P: it then carries the label "threads", by which the
// ThreadSanitizer run selects its tests (ctest -L threads). The runner fails
// a test that starts a thread without the label (see test_main.cpp).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qa {

inline constexpr char kThreadsLabel[] = "threads";

// Records label for the test suite.name as written in its definition;
// returns true so that it can initialise a namespace-scope constant.
bool add_label(const char *suite, const char *name, const char *label);

// The labels of a test by googletest's names, which for parameterised tests
// carry the instantiation ("Prefix/Suite") and the parameter ("Name/param").
std::vector<std::string> labels_of(const std::string &suite_name, const std::string &test_name);

}  // namespace qa

#define QA_TEST_LABEL(suite, name, label) \
    [[maybe_unused]] static const bool qa_label_##suite##_##name = ::qa::add_label(#suite, #name, label)

#define THREADED_TEST(suite, name) \
    QA_TEST_LABEL(suite, name, ::qa::kThreadsLabel); \
    TEST(suite, name)
#define THREADED_TEST_F(suite, name) \
    QA_TEST_LABEL(suite, name, ::qa::kThreadsLabel); \
    TEST_F(suite, name)
#define THREADED_TEST_P(suite, name) \
    QA_TEST_LABEL(suite, name, ::qa::kThreadsLabel); \
    TEST_P(suite, name)
