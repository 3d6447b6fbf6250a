#pragma once
// The quiet re-apply: the ruleset rendered and loaded at once, without the
// confirmed apply's lock, rollback timer, health check or boot save. Alias,
// interface-role and VPN changes take effect this way. It renders the saved
// objects with the policy as last applied (rules, default policy, NAT rules),
// so a saved rule edit reaches the kernel only through the confirmed apply;
// the VPN's own rules are taken as saved. It loads through the same ruleset
// loader as the confirmed apply and records what it loaded.
namespace zyt::firewall {

// Does nothing when nft is not on the search path. Otherwise refreshes the
// FQDN aliases, rewrites the resolver's FQDN blocks, renders, and checks and
// loads the very text that replaces both tables in one batch; failures are
// only logged ("alias reapply: ..."). A stored section that cannot be read
// loads nothing.
// Runs one at a time: a caller that arrives while one runs waits, and callers
// that arrive together share the next run, which starts after they called.
void reapplyFirewallQuiet();

}  // namespace zyt::firewall
