"""Every test that starts a thread runs under ThreadSanitizer: its name holds "Threaded" (the
ThreadSanitizer build runs those, and only those), and its suite is one of threaded_tests. A test
starts a thread where its body names std::thread, std::jthread, std::async, pthread_create,
osal_ThreadBegin or a flow manager's StartEventThread. The scan is checked first on a small
fixture, so that a scan that finds nothing cannot pass the tree."""
import os
import re
import sys
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
STARTS = re.compile(r"\bstd::j?thread\b(?!::)|\bstd::async\b|\bpthread_create\b|\bosal_ThreadBegin\b|\bStartEventThread\b")
HEAD = re.compile(r"^TEST(?:_F|_P)?\(\s*(\w+)\s*,\s*(\w+)\s*\)")


def thread_starters(text):
    """(line, suite, name, threaded) of each test whose body starts a thread; a body ends at the
    first line that is a closing brace alone, or at the next test."""
    lines = text.split("\n")
    found, i = [], 0
    while i < len(lines):
        m = HEAD.match(lines[i])
        if not m:
            i += 1
            continue
        j = i + 1
        while j < len(lines) and lines[j] != "}" and not HEAD.match(lines[j]):
            j += 1
        if STARTS.search("\n".join(lines[i + 1:j])):
            found.append((i + 1, m.group(1), m.group(2), "Threaded" in m.group(1) + m.group(2)))
        i = j
    return found


class ThreadedNames(unittest.TestCase):
    maxDiff = None

    def test_the_scan_finds_each_way_a_test_starts_a_thread(self):
        fixture = "\n".join([
            "TEST(A, Plain)", "{", "    int x = std::thread::hardware_concurrency();", "}",
            "TEST_F(B, Spawns)", "{", "    std::thread t([] {});", "    t.join();", "}",
            "TEST(CThreaded, Spawns)", "{", "    std::jthread t([] {});", "}",
            "TEST_P(D, Creates)", "{", "    pthread_create(&t, nullptr, run, nullptr);", "}",
            "TEST(E, Begins)", "{", "    osal_ThreadBegin(run, nullptr, 0, 0, &t);", "}",
            "TEST(FDeathTest, ThreadedDies)", "{", "    EXPECT_DEATH({ m.StartEventThread(); }, \"x\");", "}",
            "TEST(G, Async)", "{", "    auto f = std::async(std::launch::async, run);", "}",
            "static void helper() { std::thread([] {}).join(); }",
        ])
        self.assertEqual(thread_starters(fixture), [
            (5, "B", "Spawns", False), (10, "CThreaded", "Spawns", True), (14, "D", "Creates", False),
            (18, "E", "Begins", False), (22, "FDeathTest", "ThreadedDies", True), (26, "G", "Async", False)])

    def test_every_test_that_starts_a_thread_runs_under_thread_sanitizer(self):
        unnamed, unlisted, seen = [], [], 0
        for folder, _, files in os.walk(os.path.join(ROOT, "tests")):
            for name in sorted(files):
                if not name.endswith(".cpp"):
                    continue
                path = os.path.join(folder, name)
                with open(path, errors="replace") as f:
                    found = thread_starters(f.read())
                seen += len(found)
                where = os.path.relpath(path, ROOT)
                unnamed += ["%s:%d: %s.%s" % (where, line, suite, test) for line, suite, test, ok in found if not ok]
                if found:
                    cmake = os.path.join(folder, "CMakeLists.txt")
                    listed = os.path.exists(cmake) and "threaded_suite(" in open(cmake).read()
                    if not listed:
                        unlisted.append(where)
        print("%d tests start threads" % seen)
        self.assertGreater(seen, 0)
        self.assertEqual(unnamed, [], "tests that start threads without \"Threaded\" in their name never run "
                                      "under ThreadSanitizer")
        self.assertEqual(unlisted, [], "files of tests that start threads in a folder without threaded_suite()")


if __name__ == "__main__":
    unittest.main()
