"""What the server under test holds: RSS and descriptors from /proc, its database connections."""
import os
import threading

import psycopg2


def proc_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def proc_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class ServerStats:
    """Samples the server process and counts the pg_stat_activity rows that carry its application name."""

    def __init__(self, pid, dsn, app_name):
        self.pid, self.app_name = pid, app_name
        self.db = psycopg2.connect(dsn, application_name="bench_stats")
        self.db.autocommit = True
        self.peak = {"rss_kib": 0, "fds": 0, "backends": 0}
        self._stop = threading.Event()
        self._thread = None

    def sample(self):
        with self.db.cursor() as cur:
            cur.execute("SELECT count(*) FROM pg_stat_activity WHERE application_name = %s", (self.app_name,))
            backends = cur.fetchone()[0]
        s = {"rss_kib": proc_rss_kib(self.pid), "fds": proc_fds(self.pid), "backends": backends}
        for k, v in s.items():
            self.peak[k] = max(self.peak[k], v)
        return s

    def start(self, period=0.25):
        """Samples in the background (for the peaks) until stop()."""
        def run():
            while not self._stop.wait(period):
                try:
                    self.sample()
                except (OSError, psycopg2.Error):
                    return
        self._stop.clear()
        self._thread = threading.Thread(target=run, daemon=True)
        self._thread.start()

    def stop(self):
        self._stop.set()
        if self._thread:
            self._thread.join()

    def close(self):
        self.stop()
        self.db.close()
