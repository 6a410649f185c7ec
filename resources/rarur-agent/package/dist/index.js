// The coding-agent panel's entry point; the web interface loads it from the
// extensions folder after the back end has verified it against the shipped archive.
export const name = "@quorrel/rarur-agent";
export function activate(host) {
  return host && typeof host.register === "function" ? host.register(name) : null;
}
