#!/usr/bin/python3
"""The soak run's pass rules (soak.py) on recorded values made up to show each fault they are meant
to catch, and the same values without the fault."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import soak  # noqa: E402


def samples(values, key="threads"):
    """Steady samples 10 s apart: values is a list of (segment, [value, ...])."""
    result, t = [], 0.0
    for segment, series in values:
        for value in series:
            t += 10.0
            result.append({"t": t, "stack": "gpt" if segment % 2 == 0 else "gemini", "segment": segment,
                           "steady": True, "pooled_threads": 0, key: value})
    return result


class LedgerTest(unittest.TestCase):
    def test_only_the_allowance_and_a_quarter_reply_above_the_expected_total(self):
        want, allowance, reply = 1.0, 0.003, 0.008
        epsilon = soak.LEDGER_EPSILON_REPLIES * reply
        cases = [
            ("exact", want, True),
            ("rounding below", want - 1e-12, True),
            ("audio queued while disconnected", want + allowance, True),
            ("and a little of what was in flight", want + allowance + 0.5 * epsilon, True),
            ("a reply counted twice", want + reply, False),
            ("a reply lost", want - reply, False),
            ("a tenth of a reply lost", want - 0.1 * reply, False),
        ]
        for name, got, passes in cases:
            with self.subTest(name):
                self.assertEqual(soak.ledger_check(got, want, allowance, epsilon)[0], passes)
        self.assertFalse(soak.ledger_check(None, want, allowance, epsilon)[0])


class ErrorLinesTest(unittest.TestCase):
    def setUp(self):
        self.faults = [
            soak.Fault(100.0, "gpt", "malformed", 0),  # the delta that is not a text
            soak.Fault(100.5, "gpt", "malformed", 1),  # the broken response.done
            soak.Fault(101.5, "gpt", "malformed", 3),  # not JSON
            soak.Fault(200.0, "gpt", "notice"),
            soak.Fault(300.0, "gemini", "drop"),
        ]
        self.expected = [
            (100.1, "AI音声データを読めません: the delta is not a text"),
            (101.6, "Realtime イベントを読めません: [json.exception.parse_error.101] syntax error"),
            (300.1, "Gemini WebSocket: The remote host closed the connection"),
        ]

    def test_each_line_must_be_one_a_fault_before_it_causes(self):
        self.assertTrue(soak.error_check(self.expected, self.faults)[0])
        cases = [
            ("a text no fault causes", (100.2, "OpenAI: something else went wrong")),
            ("a socket error after a scheduled close", (200.1, "WebSocket: The remote host closed the connection")),
            ("the other stack's text", (300.2, "WebSocket: The remote host closed the connection")),
            ("long after the fault", (300.0 + soak.FAULT_GRACE_SECONDS + 1, "Gemini WebSocket: closed")),
            ("before any fault", (50.0, "AI音声データを読めません: the delta is not a text")),
        ]
        for name, line in cases:
            with self.subTest(name):
                ok, _, unexplained = soak.error_check(sorted(self.expected + [line]), self.faults)
                self.assertFalse(ok)
                self.assertEqual(unexplained, [line])

    def test_an_error_a_fault_must_cause_is_missing(self):
        ok, detail, unexplained = soak.error_check(self.expected[:1] + self.expected[2:], self.faults)
        self.assertFalse(ok)
        self.assertEqual(unexplained, [])
        self.assertIn("missing after gpt malformed: raw {this is not json", detail)


class CountsTest(unittest.TestCase):
    def test_a_later_segment_above_the_first_of_its_stack_fails(self):
        cases = [
            ("flat", [(0, [12, 12, 13, 12]), (1, [13, 13, 13]), (2, [12, 12, 12, 12])], True),
            ("a moment's thread in one sample", [(0, [12, 12, 12]), (1, [13, 13]), (2, [12, 14, 12])], True),
            ("fewer later", [(0, [15, 13, 13]), (1, [13, 13]), (2, [12, 12, 12])], True),
            ("one more per Stop/Start", [(0, [12, 12, 12]), (1, [14, 14, 14]), (2, [14, 14, 14])], False),
            ("one more per reconnect", [(0, [12, 12, 13, 13]), (1, [13, 13]), (2, [14, 14, 15, 15])], False),
            ("the other stack too", [(0, [12]), (1, [13, 13]), (2, [12]), (3, [14, 14])], False),
        ]
        for name, values, passes in cases:
            with self.subTest(name):
                self.assertEqual(soak.count_check(samples(values), "threads")[0], passes)

    def test_a_stack_without_steady_samples_fails(self):
        self.assertFalse(soak.count_check(samples([(0, [12, 12])]), "threads")[0])

    def test_idle_threads_of_qts_pool_do_not_count(self):
        # One more thread in the last segment: the pool's idle thread after a host name lookup
        # (with its event descriptor), or one of the program's own.
        for pooled, passes in (([1, 1, 1], True), ([1, 0, 0], False)):
            with self.subTest(pooled=pooled):
                records = samples([(0, [12, 12, 12]), (1, [13, 13]), (2, [13, 13, 13])])
                for record, count in zip(records[-3:], pooled):
                    record["pooled_threads"] = count
                self.assertEqual(soak.count_check(records, "threads")[0], passes)


    def test_a_failure_names_the_kind_of_file_that_grew(self):
        records = samples([(0, [27, 27]), (1, [27]), (2, [28, 28])], key="fds")
        for record in records:
            extra = {"socket": 1} if record["segment"] == 2 else {}
            record["fd_kinds"] = {"pipe": 20, "anon_inode:[eventfd]": 7, **extra}
        ok, detail = soak.count_check(records, "fds")
        self.assertFalse(ok)
        self.assertIn("segment 3 above segment 1 (socket +1)", detail)


class MemoryTest(unittest.TestCase):
    def test_growth_of_the_allocators_count(self):
        total = 120.0  # the last 75 %: from 30 s
        flat = samples([(0, [40.0, 40.1, 40.0]), (1, [42.0, 42.0, 42.1]), (2, [40.1, 40.0, 40.1])], "heap_mb")
        leak = samples([(0, [40.0, 40.5, 41.0]), (1, [43.5, 44.0, 44.5]), (2, [44.5, 45.0, 45.5])], "heap_mb")
        self.assertTrue(soak.memory_check(flat, "heap_mb", (0.25 * total, total), soak.HEAP_LIMIT_MB)[0])
        self.assertFalse(soak.memory_check(leak, "heap_mb", (0.25 * total, total), soak.HEAP_LIMIT_MB)[0])

    def test_fewer_than_three_samples_fail(self):
        few = samples([(0, [40.0]), (1, [42.0]), (2, [40.0, 40.0])], "heap_mb")
        ok, detail = soak.memory_check(few, "heap_mb", (15.0, 60.0), soak.HEAP_LIMIT_MB)
        self.assertFalse(ok)
        self.assertIn("too few", detail)
        missing = samples([(0, [None] * 9)], "heap_mb")
        self.assertFalse(soak.memory_check(missing, "heap_mb", (22.5, 90.0), soak.HEAP_LIMIT_MB)[0])


    def test_a_scheduled_run_is_judged_once_the_log_views_are_full(self):
        # The heap grows with the views' lines (0.6 MB a minute) until they are full at 190 s, then
        # stays flat: a pass only when the window starts there, and a run whose views never filled
        # is judged over the last 75 % and says so.
        heap = [40.0 + 0.1 * min(i, 18) for i in range(36)]
        records = samples([(segment, heap[9 * segment:9 * segment + 9]) for segment in range(4)], "heap_mb")
        for record in records:
            record["log_views_full"] = record["t"] >= 190.0
        total = 360.0
        window, note = soak.scheduled_memory_window(records, total)
        self.assertEqual(window, (190.0, total))
        self.assertIn("from 3.2 min", note)
        self.assertTrue(soak.memory_check(records, "heap_mb", window, soak.HEAP_LIMIT_MB)[0])
        self.assertFalse(soak.memory_check(records, "heap_mb", (0.25 * total, total), soak.HEAP_LIMIT_MB)[0])
        for record in records:
            record["log_views_full"] = False
        self.assertEqual(soak.scheduled_memory_window(records, total),
                         ((0.25 * total, total), "; the log views were still filling"))
        # Full before the first quarter ends: the quarter still comes first.
        records[0]["log_views_full"] = True
        self.assertEqual(soak.scheduled_memory_window(records, total)[0], (90.0, total))


class ReconnectTest(unittest.TestCase):
    def follow(self, ends):
        """ends: (ended at, ready seconds, resume at once) per end; returns the waits given."""
        expectation, waits = soak.ReconnectExpectation(), []
        for ended_at, ready, resume in ends:
            options = expectation.waits(ended_at, ready, resume)
            waits.append(sorted(options))
            expectation.follow(options, next(iter(options)))
        return waits

    def test_the_policy_ported(self):
        cases = [
            ("failures back off", [(10, 5, False), (20, 5, False), (40, 5, False), (60, 5, False), (90, 5, False),
                                   (120, 5, False)], [[2], [4], [8], [16], [16], [16]]),
            ("a steady connection restarts the count", [(10, 5, False), (80, 65, False)], [[2], [2]]),
            ("a notice resumes at once and restarts the count", [(10, 5, False), (30, 15, True), (45, 12, False)],
             [[2], [0], [2]]),
            ("at most once in 5 s", [(30, 20, True), (32.5, 2, True), (60, 25, True)], [[0], [2], [0]]),
            ("near the 60 s boundary either", [(10, 5, False), (80, 59.5, False)], [[2], [2, 4]]),
            ("near the 5 s boundary either", [(30, 20, True), (34.6, 4.5, True)], [[0], [0, 2]]),
        ]
        for name, ends, waits in cases:
            with self.subTest(name):
                self.assertEqual(self.follow(ends), waits)

    def test_announced_wait_and_gap_against_the_policy(self):
        def reconnect(gap, announced, expected):
            return {"provider": "gpt", "kind": "drop", "gap": gap, "announced": announced, "expected": expected}

        cases = [
            ("as the policy says", reconnect(2.3, [2], [2]), True),
            ("at once after a notice", reconnect(0.4, [], [0]), True),
            ("either side of a boundary", reconnect(4.2, [4], [2, 4]), True),
            ("a jump to 16 s", reconnect(16.2, [16], [2]), False),
            ("a wait where the policy resumes at once", reconnect(2.2, [2], [0]), False),
            ("no wait where the policy waits", reconnect(0.3, [], [2]), False),
            ("two waits for one fault", reconnect(6.4, [2, 4], [2]), False),
            ("slow after the wait", reconnect(2.0 + soak.RECONNECT_SLACK_SECONDS + 0.1, [2], [2]), False),
            ("sooner than the wait", reconnect(1.0, [2], [2]), False),
            ("no reconnect", reconnect(None, [], [2]), False),
        ]
        for name, record, passes in cases:
            with self.subTest(name):
                self.assertEqual(soak.reconnect_check([record])[0], passes)


class ConnectionsTest(unittest.TestCase):
    def test_one_connection_per_start_and_per_fault_that_ends_one(self):
        segments = [
            {"provider": "gpt", "ending_faults": 2, "before": {"gpt": 0, "gemini": 0}},
            {"provider": "gemini", "ending_faults": 2, "before": {"gpt": 3, "gemini": 0}},
            {"provider": "gpt", "ending_faults": 1, "before": {"gpt": 3, "gemini": 3}},
        ]
        cases = [
            ("as asked", {"gpt": 5, "gemini": 3}, True),
            ("an unasked reconnect", {"gpt": 6, "gemini": 3}, False),
            ("a reconnect of the stopped stack", {"gpt": 5, "gemini": 4}, False),
            ("a reconnect missing", {"gpt": 4, "gemini": 3}, False),
        ]
        for name, final, passes in cases:
            with self.subTest(name):
                self.assertEqual(soak.connection_check(segments, final)[0], passes)


class ScheduleTest(unittest.TestCase):
    def test_the_short_run_sees_one_stack_again_and_every_fault_in_each_segment(self):
        schedule = soak.Schedule(3)
        self.assertEqual(schedule.segments, 3)
        # The fault slots fall 7.5 s after each reply (every 15 s from 3 s); the last 5 s have none.
        slots = [3.0 + 7.5 + 15.0 * n for n in range(4) if 3.0 + 7.5 + 15.0 * n < schedule.segment - 5.0]
        self.assertLess(schedule.malformed_every, slots[0] + 0.01)
        self.assertTrue(slots[0] < schedule.notice_after <= slots[1] < schedule.drop_every <= slots[2])

    def test_the_tour_sees_every_fault_on_each_stack_and_each_stack_again_after_its_warm_up(self):
        first = soak.first_visits(soak.TOUR)
        self.assertEqual(set(first), {"gpt", "gemini"})
        for provider, index in first.items():
            with self.subTest(provider):
                self.assertLessEqual({"reply", "malformed", "drop", "notice", "look"}, set(soak.TOUR[index][1]))
                later = [i for i, (p, _) in enumerate(soak.TOUR) if p == provider and i > soak.TOUR_WARM_SEGMENT]
                self.assertTrue(later, "no segment of this stack within the memory window")
        self.assertEqual(soak.TOUR_WARM_SEGMENT, max(first.values()))


class LogFollowerTest(unittest.TestCase):
    def test_ready_sessions_counted_per_stack(self):
        log = soak.LogFollower("/nonexistent")
        for text in ("Session starting", "Session ready", "Gemini session starting", "Gemini session ready",
                     "Gemini session ready", "Session stopped"):
            log._take(f"2026-12-17 08:00:00,000 INFO {text}")
        self.assertEqual(log.ready, {"gpt": 1, "gemini": 2})


if __name__ == "__main__":
    unittest.main()
