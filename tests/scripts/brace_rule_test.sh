#!/bin/sh
# The brace rule of .clang-tidy, with .clang-format: a table of pieces of
# C++, each with what clang-format and clang-tidy, with the tree's settings,
# say of it as written (the forms the tree keeps pass both; each form that
# breaks the rule is refused by one of them at least). The test command runs
# both on the tree itself.
# Usage: brace_rule_test.sh SOURCE_DIR WORK_DIR
set -u
top=$1
work=$2
. "$(dirname "$0")/script-test.sh"

for tool in clang-format clang-tidy; do
  command -v "$tool" >/dev/null || {
    echo "SKIPPED: $tool is missing (scripts/install-deps installs it)"
    exit 77
  }
done
cp "$top/.clang-format" "$top/.clang-tidy" "$work/"

# expect NAME FORMAT "LINE|..." < piece: whether clang-format keeps the
# piece as written (kept) or would change it (changed), and the lines where
# clang-tidy finds a body that breaks the rule (empty: none, and status 0;
# "*": any, for a piece that clang-format refuses and on which clang-tidy 14
# and 19 differ). The format stage refuses a piece that either refuses.
expect() {
  cat >"$work/$1.cc"
  format=kept
  (cd "$work" && clang-format --dry-run --Werror "$1.cc" 2>/dev/null) || format=changed
  report=$(cd "$work" && clang-tidy --quiet "$1.cc" -- -std=c++17 2>/dev/null)
  status=$?
  lines=$(printf '%s\n' "$report" |
    sed -n "s/^.*$1\.cc:\([0-9]*\):[0-9]*: error: .*readability-braces-around-statements.*/\1/p" |
    tr '\n' '|')
  want=$3
  [ "$want" != "*" ] || want=$lines
  [ -z "$want" ] || [ "$want" = "$lines" ] || want="$want|"
  if [ "$format" != "$2" ] || [ "$lines" != "$want" ] || { [ -z "$want" ] && [ "$status" -ne 0 ]; } ||
    { [ -n "$want" ] && [ "$status" -eq 0 ]; }; then
    fail "$1: clang-format $format, clang-tidy lines '$lines' (status $status); want $2, '$want'"
    printf '%s\n' "$report" | sed 's/^/    /'
  fi
}

expect kept_forms kept "" <<'END'
int f(int a, const char* s) {
  if (a) return 1;
  if (a) {
    a++;
  } else if (a > 2) {
    a--;
  } else {
    a = 0;
  }
  for (int i = 0; i < a; ++i) a += i;
  while (a > 0 && a < 10) {
    a--;
  }
  if (s[0] == '(') return 2;
  if (a == ')') return "if (x)"[0];
  // if (a)
  return a;
}
END
expect body_below_head changed "2|4" <<'END'
int f(int a) {
  for (int i = 0; i < a; ++i)
    a += i;
  while (a > 0)
    a--;
  return a;
}
END
expect body_below_head_of_two_lines changed "3" <<'END'
int f(int a) {
  if (a > 0 &&
      a < 10)
    return 1;
  return 0;
}
END
expect nested_heads changed "2|3" <<'END'
int f(int a) {
  for (int i = 0; i < a; ++i)
    if (i == 3)
      return i;
  return 0;
}
END
expect bare_else kept "2|4" <<'END'
void f(int a, int& b) {
  if (a)
    b = 1;
  else
    b = 2;
}
END
expect mixed_branches changed "*" <<'END'
void f(int a, int& b) {
  if (a) {
    b = 1;
  } else b = 2;
  if (a) b = 3;
  else {
    b = 4;
  }
}
END

# The same branches as clang-format writes them: clang-tidy refuses them.
expect mixed_branches_formatted kept "4|6" <<'END'
void f(int a, int& b) {
  if (a) {
    b = 1;
  } else
    b = 2;
  if (a)
    b = 3;
  else {
    b = 4;
  }
}
END

finish brace-rule
