// The 31 tables of the schema in migration order.
#ifndef MAVREL_MODELS_TABLES_H_
#define MAVREL_MODELS_TABLES_H_

#include <vector>

#include "src/models/schema.h"

namespace mavrel::models {

// Every table, in the order they are created and migrated. Pointers live for the process.
const std::vector<const Table*>& AllTables();
// The declared table of that name, or nullptr.
const Table* FindTable(std::string_view name);

}  // namespace mavrel::models

#endif  // MAVREL_MODELS_TABLES_H_
