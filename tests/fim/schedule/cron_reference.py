# The independent computation of cron run times for the schedule tests: for each input line
# "<zone>|<expression>|<UTC microseconds>" it prints the UTC seconds of the next run.
#
# The rule: the wall-clock minutes of the zone that match all five fields are taken in order from
# the first one after the present wall-clock reading; each is turned into an instant with
# fold=0 (the first occurrence of a repeated reading; a skipped reading with the offset in force
# before the change); the first instant after the present moment is the run.
import sys
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo

BOUNDS = [(0, 59), (0, 23), (1, 31), (1, 12), (0, 6)]


def number(text):
    if text[:1] in "+-":
        sign, digits = text[0], text[1:]
    else:
        sign, digits = "+", text
    if not digits or not digits.isdigit():
        raise ValueError(text)
    value = int(digits)
    return value if sign == "+" else (-value) % 2**32


def allowed(text, low, high):
    if text == "*":
        return set(range(low, high + 1))
    step, first, last = 1, low, high
    left = text
    if "/" in text:
        left, step_text = text.split("/", 1)
        step = number(step_text)
        if "-" not in left and left not in ("", "*"):
            first = number(left)
            left = ""
    if "-" in left:
        a, b = left.split("-", 1)
        first, last = number(a), number(b)
    elif left not in ("", "*"):
        value = number(left)
        return {value}
    return set(range(first, last + 1, step))


def sets_of(expression):
    fields = expression.split(" ")
    fields += ["*"] * (5 - len(fields))
    return [allowed(fields[k], *BOUNDS[k]) for k in range(5)]


def next_run(zone_name, expression, now_micros):
    zone = ZoneInfo(zone_name)
    now = datetime(1970, 1, 1, tzinfo=timezone.utc) + timedelta(microseconds=now_micros)
    wall_now = now.astimezone(zone).replace(tzinfo=None)
    minutes, hours, days, months, weekdays = sets_of(expression)
    day = wall_now.date()
    for _ in range(366 * 12):
        cron_weekday = (day.weekday() + 1) % 7
        if day.month in months and day.day in days and cron_weekday in weekdays:
            for hour in sorted(hours):
                for minute in sorted(minutes):
                    wall = datetime(day.year, day.month, day.day, hour, minute)
                    if wall <= wall_now:
                        continue
                    run = wall.replace(tzinfo=zone, fold=0).astimezone(timezone.utc)
                    if run > now:
                        return int(run.timestamp())
        day += timedelta(days=1)
    return -1


for line in sys.stdin:
    zone_name, expression, micros = line.rstrip("\n").split("|")
    print(next_run(zone_name, expression, int(micros)))
