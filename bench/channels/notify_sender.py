"""Sends NOTIFYs for asyncio tasks from one database session on a thread of its own, in batches."""
import queue
import threading
import time

import psycopg2

_BATCH_SQL = "SELECT count(pg_notify(c, p)) FROM unnest(%s::text[], %s::text[]) AS u(c, p)"


class NotifySender:
    """send() returns a future that holds the monotonic time at which the notification was committed.

    The notifications that are queued while a batch runs go together in the next one: one statement and
    one transaction per batch, so a notification is committed at most one round trip after it was asked for.
    """

    def __init__(self, dsn, loop, max_batch=500):
        self.loop, self.max_batch = loop, max_batch
        self.db = psycopg2.connect(dsn, application_name="bench_notify")
        self.db.autocommit = True
        self.sent = 0
        self._queue = queue.Queue()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def send(self, channel, payload):
        fut = self.loop.create_future()
        self._queue.put((channel, payload, fut))
        return fut

    def close(self):
        self._queue.put(None)
        self._thread.join()
        self.db.close()

    def _run(self):
        done = False
        while not done:
            batch = [self._queue.get()]
            while len(batch) < self.max_batch:
                try:
                    batch.append(self._queue.get_nowait())
                except queue.Empty:
                    break
            if None in batch:
                done = True
                batch = [b for b in batch if b is not None]
            if not batch:
                continue
            try:
                with self.db.cursor() as cur:
                    cur.execute(_BATCH_SQL, ([b[0] for b in batch], [b[1] for b in batch]))
                outcome, ok = time.monotonic(), True
                self.sent += len(batch)
            except psycopg2.Error as e:
                outcome, ok = e, False
            self.loop.call_soon_threadsafe(_settle, [b[2] for b in batch], outcome, ok)


def _settle(futures, outcome, ok):
    for fut in futures:
        if fut.done():
            continue
        if ok:
            fut.set_result(outcome)
        else:
            fut.set_exception(RuntimeError(str(outcome).strip()))
