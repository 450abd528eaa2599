#pragma once
// The Smart Search switch as the indexing worker reads it, before every chunk it stores: the
// same answer as smart_search_enabled(), with the settings file read again only when it may have
// changed since the calling thread last read it.

namespace quillo::embeddings {

// The file is taken as unchanged while its status (device, inode, size, modification and change
// times) is the one seen at the last read and both times lay well before that read, so that a
// rewrite within the file system's time granularity is never missed. A missing or unreadable
// status reads the settings afresh.
bool smart_search_on_now();

}  // namespace quillo::embeddings
