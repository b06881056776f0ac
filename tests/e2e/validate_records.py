"""Checks JSON records against a JSON Schema: one record per line of standard input, the
schema's path as the one argument. Prints each record that does not validate, with why,
and ends with status 1 when there was one; 0 when all validate.

Needs Debian's python3-jsonschema: run it with /usr/bin/python3 (the tests find that
interpreter through PELLAMY_DEBIAN_PYTHON).
"""

import json
import sys

import jsonschema


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    validator_class = jsonschema.validators.validator_for(schema)
    validator_class.check_schema(schema)
    validator = validator_class(schema)
    failed = 0
    for number, line in enumerate(sys.stdin, 1):
        record = json.loads(line)
        errors = sorted(validator.iter_errors(record), key=lambda e: list(e.path))
        for error in errors:
            print(f"record {number}: {'/'.join(map(str, error.path)) or '(top)'}: "
                  f"{error.message}")
        failed += bool(errors)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
