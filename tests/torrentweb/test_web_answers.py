# test_web_answers.py: daemon answers that cannot be read exactly one way, item codes outside
# 32 bits and job states the page does not know, through lighttpd with the daemon stand-in
# answering each shape: every page that meets one fails, and no job or file is touched.
import os
import unittest

from test_web_torrents import BIN_DIR, TEST_CONFIG, WebWithDaemon, well_formed

XML = b'<?xml version="1.0" encoding="UTF-8"?>\r\n<report>\r\n'
HEADER_ONLY = XML + b"</report>\r\n"  # a job list that failed


def trailer(command, result, message):
    return ("<operation><command>%s</command><return>%s</return>\r\n<string>%s</string></operation>\r\n"
            "</report>\r\n" % (command, result, message)).encode()


# Replies whose keys are out of order or repeat, that hold no "code" or more than one value:
# each once read as success (a missing "code" as 0, a "code" behind a greater key not found).
CODE_SHAPES = [
    b"d6:resultle4:codei10ee",
    b"d1:zi0e4:codei9ee",
    b"d4:codei0e4:codei8ee",
    b"de",
    b"d6:resultlee",
    b"d4:codei0ee1:x",
    b"d4:codei0e1:xd1:bi0e1:ai0eee",
]

# tget answers for one job of the same shapes, whose items say the job is gone (item code 8)
# to a reader that takes them, and item codes that are 8 only when cut to 32 bits.
TGET_SHAPES = [
    b"d6:resultli8ee4:codei9ee",
    b"d4:codei0e4:codei8e6:resultli8eee",
    b"d6:resultli8eee",
    b"d4:codei0e6:resultli8ee1:xd1:bi0e1:ai0eee",
    b"d4:codei0e6:resultli8eee2:zz",
    b"d4:codei0e6:resultli4294967304eee",
    b"d4:codei0e6:resultli-4294967288eee",
]

PAGES_OF_CODE = [  # query, the failed reply
    ("op=2&opid=0&total=1&opid0=1", trailer("Start", "Failed", "unable to start all job\n")),
    ("op=1&opid=0&total=1&opid0=1", trailer("Pause", "Failed", "unable to stop all job\n")),
    ("op=4&opid=1", trailer("Delete", "Failed", "unable to del job\n")),
    ("op=3&opid=0", trailer("Kill", "Failed", "unable to kill daemon\n")),
    ("op=14&opid=0&up=5&down=5&seed=1&nact=1&autodel=0&idmin=1",
     trailer("set_setting", "Failed", "unable to get setting\n")),
]

PAGES_OF_ONE_JOB = [
    ("op=5&opid=0&total=1&opid0=1", trailer("DeleteFile", "Failed", "unable to delete job 1\n")),
    ("op=7&opid=1", HEADER_ONLY),
    ("op=15&opid=0&id1=1&id2=1", trailer("unknown", "Failed", "unable to get job\n")),
]


class DaemonAnswers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.web = WebWithDaemon(BIN_DIR, extra_config=TEST_CONFIG)
        cls.web.start()

    @classmethod
    def tearDownClass(cls):
        cls.web.stop()

    def setUp(self):
        self.log_mark = self.web.log_mark()

    def tearDown(self):
        self.web.control("reset")
        self.assertEqual(self.web.sanitizer_reports(self.log_mark), [], "sanitizer reports of torrentweb runs")

    def one_job(self, state=3, flags=0):
        """Job 1, downloading unless told otherwise, with a file of its own."""
        self.web.control("reset")
        folder = self.web.path("/tmp/btdownload/dl")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "d.bin"), "wb") as f:
            f.write(b"d" * 100)
        self.web.control("add-job", "num=1", "name=d.bin", "state=%d" % state, "flags=%d" % flags,
                         "priority=3", "dir=/tmp/btdownload/dl", "files=d.bin:100")

    def untouched(self, what):
        jobs = self.web.control("jobs").splitlines()[1:]
        self.assertEqual(len(jobs), 1, what)
        self.assertIn("priority=3 ", jobs[0], what)
        self.assertTrue(os.path.exists(self.web.path("/tmp/btdownload/dl/d.bin")), what)

    def answered(self, shape, query):
        self.web.control("fault", "reply", shape.hex(), "count=1")
        r = self.web.request(query="id=7&" + query)
        self.assertEqual(r.status, 200, r.text())
        well_formed(self, r.body)
        return r.body

    def test_a_reply_read_more_than_one_way_is_a_failure(self):
        for shape in CODE_SHAPES:
            for query, failed in PAGES_OF_CODE:
                with self.subTest(shape=shape, query=query):
                    self.one_job()
                    self.assertTrue(self.answered(shape, query).endswith(failed))
                    self.untouched(shape)

    def test_a_job_lookup_read_more_than_one_way_or_cut_to_32_bits_is_a_failure(self):
        for shape in TGET_SHAPES:
            for query, failed in PAGES_OF_ONE_JOB:
                with self.subTest(shape=shape, query=query):
                    self.one_job()
                    self.assertTrue(self.answered(shape, query).endswith(failed))
                    self.untouched(shape)
        # The same item code 8 read exactly: the job is gone, and delete with data skips it.
        self.one_job()
        body = self.answered(b"d4:codei0e6:resultli8eee", "op=5&opid=0&total=1&opid0=1")
        self.assertTrue(body.endswith(trailer("DeleteFile", "OK", "Task and file deleted.\n")), body)
        self.untouched("item code 8")

    def test_numbers_outside_their_fields_fail_the_answer(self):
        # A job number or flags word past 32 bits, a priority or peer count past 32 signed bits:
        # cut to fit, 2^32 + 1 would be job 1. The list of all jobs fails, and so do the pages
        # that need it.
        for field in ("num=4294967297", "flags=4294967296", "priority=2147483648", "peers=-2147483649"):
            with self.subTest(field=field):
                self.web.control("reset")
                self.web.control("add-job", "name=x", "state=3", field)
                r = self.web.request(query="id=7&op=7&opid=-1")
                self.assertEqual(r.body, HEADER_ONLY)
        # A setting or the version past 32 bits is no setting or version.
        items = [[2, 10], [2, 11], [2, 2 ** 32 + 5], [2, 13], [2, 14], [2, 15]]
        shape = b"d4:codei0e6:resultl" + b"".join(b"li%dei%dee" % (k, v) for k, v in items) + b"ee"
        self.assertTrue(self.answered(shape, "op=13&opid=0").endswith(
            trailer("get_setting", "Failed", "unable to get setting\n")))

    def test_delete_with_data_refuses_a_state_it_does_not_know(self):
        # Finished (0x08) or waiting to seed (0x20) say nothing beside a state outside 0-4.
        for state in (5, 7, 2 ** 32 + 4, -1):
            for flags in (0x08, 0x20, 0):
                with self.subTest(state=state, flags=flags):
                    self.one_job(state, flags)
                    r = self.web.request(query="id=7&op=5&opid=0&total=1&opid0=1")
                    self.assertTrue(r.body.endswith(trailer("DeleteFile", "Failed", "unable to delete job 1\n")),
                                    r.body)
                    self.untouched("state %d" % state)
        # Known states: an inactive job waiting to seed keeps its files; a downloading one not.
        for state, flags, kept in ((0, 0x20, True), (0, 0x08, True), (4, 0, True), (0, 0, False), (3, 0x20, False)):
            with self.subTest(state=state, flags=flags):
                self.one_job(state, flags)
                r = self.web.request(query="id=7&op=5&opid=0&total=1&opid0=1")
                self.assertTrue(r.body.endswith(trailer("DeleteFile", "OK", "Task and file deleted.\n")), r.body)
                self.assertEqual(self.web.control("jobs").splitlines()[1:], [])
                self.assertEqual(os.path.exists(self.web.path("/tmp/btdownload/dl/d.bin")), kept)


if __name__ == "__main__":
    unittest.main()
