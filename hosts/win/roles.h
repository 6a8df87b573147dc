#pragma once
// Fills the roles of program/entry.h with their Windows bodies.
namespace kvexe {
void fillRoles();
}
