/*
 * Holds the message texts of the leaf errors and the longer debug forms. Every writer appends to
 * the caller's string and never clears it, so an error can be rendered after text that is already
 * there. Two local macros generate the display methods that the header's leaf macros declare, one
 * for fixed messages and one for messages built around a text field; the errors holding numbers,
 * addresses or hashes are written out by hand below them.
 */
#include "vorn-base/src/error.h"

#include "vorn-error-set/src/location.h"

namespace vorn_base::error {

using vorn_error_set::location::append_debug_str;
using vorn_error_set::location::append_decimal;

namespace detail {
// Writes a record such as BranchNotFound { branch: "main" }. The value goes through
// append_debug_str, which adds the quotes and escapes quotes and line breaks inside it, so an
// empty value still shows as "".
void debug_text_record(std::string& out, std::string_view name, std::string_view field, const std::string& value) {
  out += name;
  out += " { ";
  out += field;
  out += ": ";
  append_debug_str(out, value);
  out += " }";
}
}  // namespace detail

// Defines display for a leaf without fields; the message is the same for every instance.
#define UNIT_TEXT(Name, text) \
  void Name::display(std::string& out) const { out += text; }
// Defines display for a leaf with one text field, placed between two fixed pieces. The field
// argument must be the member name given in the header, because it is used directly as an
// expression. The value is inserted verbatim, without quotes or escapes. BranchAlreadyExists with
// "dev" gives "Branch dev already exists, use switch instead".
#define FIELD_TEXT(Name, field, before, after) \
  void Name::display(std::string& out) const { \
    out += before;                             \
    out += field;                              \
    out += after;                              \
  }

// Each leaf declared through a header macro needs one line here, or using its display fails at
// link time. The tests compare these texts exactly, so a change of wording or letter case must be
// made there too.
UNIT_TEXT(NodeNotFound, "Node not found")
UNIT_TEXT(LinkNotFound, "Link not found")
UNIT_TEXT(NotFound, "Not found")
FIELD_TEXT(RevisionNotFound, revision, "revision not found: ", "")
UNIT_TEXT(WriteRequired, "Operation requires write access")
FIELD_TEXT(Oversized, context, "Oversized: ", "")
FIELD_TEXT(InvalidArguments, reason, "invalid arguments: ", "")
FIELD_TEXT(InvalidPath, path, "invalid path: ", "")
UNIT_TEXT(Disconnected, "Disconnected from server")
UNIT_TEXT(Maintenance, "Server is in maintenance mode")
UNIT_TEXT(NoRemote, "No remote configured")
UNIT_TEXT(NotAuthenticated, "Not authenticated")
UNIT_TEXT(NotAuthorized, "Not authorized to access repository")
FIELD_TEXT(NotConnected, reason, "Not connected to remote: ", "")
FIELD_TEXT(NotSupported, operation, "Operation not supported: ", "")
UNIT_TEXT(SlowDown, "Store overloaded, slow down")
UNIT_TEXT(AlreadyLinked, "Target repository is already used in a layer")
UNIT_TEXT(BranchAdvanced, "Branch has been advanced by another instance, sync and re-stage to commit")
FIELD_TEXT(BranchAlreadyExists, branch, "Branch ", " already exists, use switch instead")
FIELD_TEXT(BranchNotFound, branch, "branch not found: ", "")
FIELD_TEXT(Conflict, path, "Unable to commit when ", " is still in conflict")
FIELD_TEXT(DeleteCurrent, branch, "Cannot delete the current branch: ", "")
FIELD_TEXT(DeleteDefault, branch, "Unable to delete default branch: ", "")
FIELD_TEXT(DeleteProtected, branch, "Unable to delete a protected branch: ", "")
UNIT_TEXT(Divergent, "Branch history is divergent")
FIELD_TEXT(FileNotFound, resource, "file not found: ", "")
UNIT_TEXT(IdenticalMetadata, "New metadata was identical to original")
UNIT_TEXT(LayerNotFound, "Layer not found")
FIELD_TEXT(LinkPathNotFound, path, "Link not found at path: ", "")
UNIT_TEXT(LocalModifications, "Local modifications prevent synchronization")
UNIT_TEXT(LockNotFound, "lock does not exist")
UNIT_TEXT(LockNotOwned, "resource locked by somebody else")
UNIT_TEXT(MaxHistorySearchDepth, "Branch history has reached maximum search depth")
FIELD_TEXT(NotALayer, path, "Path is not a layer: ", "")
FIELD_TEXT(NotALink, path, "Path is not a link: ", "")
UNIT_TEXT(NothingStaged, "Nothing staged for commit")
FIELD_TEXT(RepositoryAlreadyExists, path, "Repository already exist in path ", "")
FIELD_TEXT(RepositoryNotFound, repository, "Repository not found: ", "")
FIELD_TEXT(SharedStoreNotFound, path, "A shared store was supposed to exist at ", "")
UNIT_TEXT(TokenNotFound, "No token stored")
UNIT_TEXT(MissingIdentity, "No commit identity configured; pass --identity or set identity in .vorn/config.toml")
FIELD_TEXT(InvalidAddress, address, "invalid address: ", "")
FIELD_TEXT(ServiceUnavailable, reason, "Vorn service unavailable: ", "")
UNIT_TEXT(InefficientCompression, "Inefficient compression")

#undef UNIT_TEXT
#undef FIELD_TEXT

void InvalidNodeHierarchy::display(std::string& out) const {
  // The order differs from the fields' order: node 5, expected parent 7 and actual parent 9 read
  // "Node 5 has parent 9 but was reached as a child of 7".
  out += "Node ";
  append_decimal(out, node);
  out += " has parent ";
  append_decimal(out, actual_parent);
  out += " but was reached as a child of ";
  append_decimal(out, expected_parent);
}

// Keeps the order in which the fields are declared, so the expected parent comes before the actual
// one here, unlike in display.
void InvalidNodeHierarchy::debug(std::string& out) const {
  out += "InvalidNodeHierarchy { node: ";
  append_decimal(out, node);
  out += ", expected_parent: ";
  append_decimal(out, expected_parent);
  out += ", actual_parent: ";
  append_decimal(out, actual_parent);
  out += " }";
}

std::string AddressNotFound::format_address(const types::Address& address) { return address.to_string(); }

void AddressNotFound::display(std::string& out) const {
  out += "Address not found: ";
  address.display(out);
}

// Uses parentheses around the bare address text, not the braces and quoted field of the text
// leaves.
void AddressNotFound::debug(std::string& out) const {
  out += "AddressNotFound(";
  address.display(out);
  out += ')';
}

void PayloadNotFound::display(std::string& out) const {
  out += "Payload not found: ";
  hash.display(out);
}

// Same parenthesised form as AddressNotFound, holding the hash alone.
void PayloadNotFound::debug(std::string& out) const {
  out += "PayloadNotFound(";
  hash.display(out);
  out += ')';
}

}  // namespace vorn_base::error
