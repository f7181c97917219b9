"""A dashboard service that has fallen silent, as the dashboard client's own clock sees it.

The client's clock (eventlink's `time`) stands still until the service falls silent, and
then moves only by what the client spends on the silence: each wait of the thread that
ends the jobs lasts its whole timeout, and each job end, never answered, its whole
deadline. What a silent service costs the client is then read off the waits and the
deadlines it asked for, in the client's own seconds, whatever the load of the machine."""

import threading
from types import SimpleNamespace

import requests

JOB_END_PATH = "/events/job/end"


class SilentService:
    """Installs itself into `eventlink` through `assign` (setattr, or monkeypatch.setattr),
    before the clients are made: their sender's condition is made from the module's
    `threading`."""

    def __init__(self, eventlink, assign):
        self.eventlink = eventlink
        self.now = 0.0
        self.silent_since = None
        self.waiter = None
        self.waits = []     # the timeouts of the waiting thread's waits since the silence
        self.job_ends = []  # (sent at, deadline) of each job end since the silence
        service = self

        class Condition(threading.Condition):
            def wait(self, timeout=None):
                if not service.spends(timeout):
                    return super().wait(timeout)
                service.waits.append(timeout)
                service.now += timeout
                # A moment of real time, for the sender threads to move meanwhile.
                return super().wait(min(timeout, 0.01))

        real_send = eventlink._send

        def send(method, url, **options):
            if service.silent_since is None or not url.endswith(JOB_END_PATH):
                return real_send(method, url, **options)
            seconds = options["timeout"].total
            service.job_ends.append((service.now, seconds))
            service.now += seconds
            raise requests.ReadTimeout(f"Read timed out. (read timeout={seconds})")

        assign(eventlink, "time", SimpleNamespace(monotonic=lambda: service.now))
        assign(eventlink, "threading",
               SimpleNamespace(**{**vars(threading), "Condition": Condition}))
        assign(eventlink, "_send", send)
        assign(eventlink, "_last_answer", None)

    def falls_silent(self):
        """From now on, job ends get no answer (the test holds the service's other
        answers), and the calling thread's waits cost the client their whole timeout."""
        self.silent_since = self.now
        self.waiter = threading.get_ident()

    def spends(self, timeout):
        return (self.silent_since is not None and timeout is not None
                and threading.get_ident() == self.waiter)

    def account(self):
        """What the silence has cost, in the client's seconds counted from the service's
        last answer (or the silence, if it came later): in all (`spent`), in waits
        (`waited`), and each job end as [sent at, deadline]. Rounded to the microsecond,
        so that sums of waits compare with whole deadlines."""
        last_answer = self.eventlink._last_answer
        since = self.silent_since if last_answer is None else max(self.silent_since,
                                                                   last_answer)

        def seconds(value):
            return round(value, 6)

        return {"spent": seconds(self.now - since), "waited": seconds(sum(self.waits)),
                "job_ends": [[seconds(sent - since), seconds(deadline)]
                             for sent, deadline in self.job_ends]}
