#!/bin/sh
# A stand-in for the user's Claude Code CLI, for what the real one cannot do
# offline. Its behaviour comes from "<this file>.conf" (shell assignments),
# because the application hands its CLI children an allow-listed environment:
#   VERSION       what --version prints (default 2.1.330)
#   FLOOD         1: --version prints 70,000 bytes first
#   LOGIN_URL     the sign-in address auth login prints
#   LOGIN_CODE    the code that completes the sign-in
#   LOGIN_HANG    1: ignore SIGTERM, and after the address never end
#   GIT_BASH      1: auth commands say they need Git Bash and fail
#   TURN_*        turn mode switches (see turn.py)
# The sign-in lives in $CLAUDE_CONFIG_DIR/signed-in; auth login writes its pid
# to $CLAUDE_CONFIG_DIR/login.pid.
VERSION=2.1.330
LOGIN_URL=https://claude.ai/oauth/authorize?code=true
LOGIN_CODE=letmein
[ -f "$0.conf" ] && . "$0.conf"

# Turn mode ("-p ...") is the Python stand-in beside this file (or beside the
# file this one was copied from, named by TURN_PY in the .conf).
if [ "$1" = "-p" ]; then
  export TURN_DROP_TOOL TURN_SERVER_FAILED TURN_HANG TURN_FLOOD TURN_GIT_BASH TURN_EXIT1 TURN_DESCENDANT TURN_TOOL TURN_ARGS_FILE
  exec /usr/bin/python3 "${TURN_PY:-$(dirname "$0")/turn.py}" "$@"
fi

git_bash() {
  if [ "$GIT_BASH" = 1 ]; then
    echo "Claude Code on Windows requires git-bash (https://git-scm.com/downloads/win)." >&2
    exit 1
  fi
}

case "$1 $2" in
  "--version "*)
    if [ "$FLOOD" = 1 ]; then head -c 70000 /dev/zero | tr '\0' 'x'; echo; fi
    echo "$VERSION (Claude Code)"
    exit 0
    ;;
  "auth status")
    git_bash
    if [ -f "$CLAUDE_CONFIG_DIR/signed-in" ]; then
      cat "$CLAUDE_CONFIG_DIR/signed-in"
      exit 0
    fi
    echo '{"loggedIn": false, "authMethod": "none"}'
    exit 1
    ;;
  "auth login")
    # Ignored before the address is out: a test that ends the program as soon
    # as it has relayed the address must find this child still running.
    [ "$LOGIN_HANG" = 1 ] && trap '' TERM
    echo $$ > "$CLAUDE_CONFIG_DIR/login.pid"
    git_bash
    echo "Opening browser to sign in…"
    echo "If the browser didn't open, visit: $LOGIN_URL"
    if [ "$LOGIN_HANG" = 1 ]; then
      while :; do sleep 3600; done
    fi
    printf 'Paste code here if prompted > '
    read -r code || exit 1
    if [ "$code" = "$LOGIN_CODE" ]; then
      echo '{"loggedIn": true, "subscriptionType": "Max", "authMethod": "claude.ai"}' > "$CLAUDE_CONFIG_DIR/signed-in"
      echo "Login successful."
      exit 0
    fi
    echo "Invalid code" >&2
    exit 1
    ;;
  "auth logout")
    rm -f "$CLAUDE_CONFIG_DIR/signed-in"
    exit 0
    ;;
esac
echo "unknown command: $*" >&2
exit 2
