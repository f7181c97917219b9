"""Prints the cost of calling a quenthor function against a Python function doing the
same trivial work, positionally and by keyword (the way the loops call objectives)."""
import timeit

from quenthor import utils


def py_get_labels(classes, class_list, probs=None):
    # The same work as the C++ body does for an empty list of classes.
    labels = []
    if probs is None:
        for item in classes:
            labels.append(item)
        return labels


def main():
    empty = []
    cases = {
        "positional": "f(empty, empty)",
        "keywords": "f(classes=empty, class_list=empty, probs=None)",
    }
    n = 1_000_000
    for label, stmt in cases.items():
        ours = min(timeit.repeat(stmt, globals={"f": utils.get_labels, "empty": empty},
                                 number=n, repeat=5)) / n * 1e9
        theirs = min(timeit.repeat(stmt, globals={"f": py_get_labels, "empty": empty},
                                   number=n, repeat=5)) / n * 1e9
        print(f"{label:10}  quenthor {ours:6.1f} ns   python {theirs:6.1f} ns   "
              f"difference {ours - theirs:+6.1f} ns")


if __name__ == "__main__":
    main()
