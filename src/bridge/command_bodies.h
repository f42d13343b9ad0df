#pragma once
// The bodies of the page's commands as plain functions over plain inputs. The bridge reads the
// JSON arguments (by their camelCase keys, in this order) and calls these; tests call them
// directly. Every body answers its JSON value or its one English sentence. Each concern declares
// its own bodies; this header gathers them for the bridge.
#include "exchange/commands.h"
#include "storage/commands.h"
