"""Managed operations of the Quorrel bridge (not part of this package yet)."""
