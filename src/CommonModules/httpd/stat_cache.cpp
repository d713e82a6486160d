// The per-second stat cache of the HTTP server: file status, symbolic-link
// flag, content type and entity tag per path, kept in a top-down splay tree.
#include "CommonModules/httpd/chunk.h"
#include "CommonModules/httpd/log.h"
#include "CommonModules/httpd/response.h"
#include "Platform/platform.h"
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

namespace {

// Upper bound on the tree size below which RememberFailure adds a new entry for a failed path;
// existing entries are still overwritten once the bound is reached.
const int kMaxRememberedNames = 1024;

// An absent child counts as zero nodes, so size sums can add both children without null checks.
int NodeSize(tree_node* t)
{
    return t ? t->size : 0;
}

int Compare(int a, int b)
{
    return a - b;  // keys are 31-bit, so the difference cannot overflow
}

}  // namespace

// Top-down splay that keeps each node's size equal to its subtree count. It brings the node with
// key to the root, or the last node on the search path if key is absent. Smaller nodes collect on
// a left side hung from N.right, and larger nodes on a right side hung from N.left. The running
// totals lsize and rsize count the nodes moved to each side.
tree_node* splaytree_splay(tree_node* t, int key)
{
    if (t == nullptr)
        return t;
    // Header node: its right link gathers the left side and its left link gathers the right side,
    // so both sides start empty.
    tree_node N{nullptr, nullptr, 0, 0, nullptr};
    tree_node *l = &N, *r = &N, *y;
    int lsize = 0, rsize = 0;
    for (;;) {
        int c = Compare(key, t->key);
        if (c < 0) {
            if (t->left == nullptr)
                break;
            // Zig-zig case: rotate right first, and recompute t's size because its left child was
            // replaced.
            if (Compare(key, t->left->key) < 0) {
                y = t->left;
                t->left = y->right;
                y->right = t;
                t->size = NodeSize(t->left) + NodeSize(t->right) + 1;
                t = y;
                if (t->left == nullptr)
                    break;
            }
            // Link right: t moves to the right side together with its right subtree, which stays
            // attached. That is why rsize adds one plus that subtree, while t's left link is
            // overwritten later.
            r->left = t;
            r = t;
            t = t->left;
            rsize += 1 + NodeSize(r->right);
        } else if (c > 0) {
            if (t->right == nullptr)
                break;
            if (Compare(key, t->right->key) > 0) {
                y = t->right;
                t->right = y->left;
                y->left = t;
                t->size = NodeSize(t->left) + NodeSize(t->right) + 1;
                t = y;
                if (t->right == nullptr)
                    break;
            }
            l->right = t;
            l = t;
            t = t->right;
            lsize += 1 + NodeSize(l->left);
        } else {
            break;
        }
    }
    lsize += NodeSize(t->left);
    rsize += NodeSize(t->right);
    t->size = lsize + rsize + 1;
    l->right = r->left = nullptr;
    // Walk the assembled sides again to fix the sizes along their spines.
    for (y = N.right; y != nullptr; y = y->right) {
        y->size = lsize;
        lsize -= 1 + NodeSize(y->left);
    }
    for (y = N.left; y != nullptr; y = y->left) {
        y->size = rsize;
        rsize -= 1 + NodeSize(y->right);
    }
    l->right = t->left;
    r->left = t->right;
    t->left = N.right;
    t->right = N.left;
    return t;
}

// Splays first. If key is already present, the tree is returned with the existing node at the root
// and data is not stored.
tree_node* splaytree_insert(tree_node* t, int key, void* data)
{
    if (t != nullptr) {
        t = splaytree_splay(t, key);
        if (Compare(key, t->key) == 0)
            return t;
    }
    // A failed allocation is caught by SRV_ASSERT rather than returned to the caller.
    tree_node* n = (tree_node*)malloc(sizeof(tree_node));
    SRV_ASSERT(n);
    n->key = key;
    n->data = data;
    if (t == nullptr) {
        n->left = n->right = nullptr;
    } else if (Compare(key, t->key) < 0) {
        n->left = t->left;
        n->right = t;
        t->left = nullptr;
        t->size = 1 + NodeSize(t->right);
    } else {
        n->right = t->right;
        n->left = t;
        t->right = nullptr;
        t->size = 1 + NodeSize(t->left);
    }
    n->size = 1 + NodeSize(n->left) + NodeSize(n->right);
    return n;
}

tree_node* splaytree_delete(tree_node* t, int key)
{
    if (t == nullptr)
        return nullptr;
    t = splaytree_splay(t, key);
    // If key is absent, the tree comes back re-splayed but otherwise unchanged.
    if (Compare(key, t->key) != 0)
        return t;
    int tsize = t->size;
    tree_node* x;
    if (t->left == nullptr) {
        x = t->right;
    } else {
        // Every key in the left subtree is smaller than key, so splaying there raises its maximum.
        // That node has no right child, so t's right subtree can hang there.
        x = splaytree_splay(t->left, key);
        x->right = t->right;
    }
    free(t);
    if (x != nullptr)
        x->size = tsize - 1;
    return x;
}

namespace {

stat_cache_entry* EntryInit()
{
    // calloc leaves window null and stat_ts and stat_errno at zero.
    stat_cache_entry* e = (stat_cache_entry*)calloc(1, sizeof(*e));
    SRV_ASSERT(e);
    e->name = buffer_init();
    e->etag = buffer_init();
    e->content_type = buffer_init();
    return e;
}

void EntryFree(stat_cache* sc, stat_cache_entry* e)
{
    if (e == nullptr)
        return;
    // The window is released through stat_cache_drop_window so the cache's window count stays
    // correct.
    stat_cache_drop_window(sc, e);
    buffer_free(e->name);
    buffer_free(e->etag);
    buffer_free(e->content_type);
    free(e);
}

// Multiplies by 33 from 5381 over used-1 bytes, leaving out the terminator that used counts. An
// empty buffer hashes to 5381. The 31-bit mask keeps Compare's subtraction from overflowing.
int HashKey(const buffer* b)
{
    uint32_t h = 5381;
    for (size_t i = 0; b->used && i < b->used - 1; ++i)
        h = h * 33 + (unsigned char)b->ptr[i];
    return (int)(h & 0x7fffffffu);
}

// The same file, unchanged: a window mapped from it still shows it.
bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool IsLink(server* srv, const std::string& path)
{
    struct stat lst;
    // A failed lstat is logged and treated as not a link.
    if (lstat(plat::Path(path).c_str(), &lst) == -1) {
        LOG_ERR(srv, "sss", "lstat failed for:", path.c_str(), strerror(errno));
        return false;
    }
    return S_ISLNK(lst.st_mode);
}

}  // namespace

void stat_cache_drop_window(stat_cache* sc, stat_cache_entry* sce)
{
    if (sce->window == nullptr)
        return;
    file_window_release(sce->window);
    sce->window = nullptr;
    sc->windows--;
}

stat_cache* stat_cache_init(void)
{
    stat_cache* sc = (stat_cache*)calloc(1, sizeof(*sc));
    // Returns null on allocation failure instead of asserting as EntryInit does.
    if (sc == nullptr)
        return nullptr;
    sc->dir_name = buffer_init();
    sc->hash_key = buffer_init();
    return sc;
}

void stat_cache_free(stat_cache* sc)
{
    if (sc == nullptr)
        return;
    // Frees the root's entry and deletes the root's key until the tree is empty. The root is
    // already splayed, so each delete removes exactly one node, as the assertion checks.
    while (sc->files) {
        int osize = splaytree_size(sc->files);
        tree_node* node = sc->files;
        EntryFree(sc, (stat_cache_entry*)node->data);
        sc->files = splaytree_delete(sc->files, node->key);
        SRV_ASSERT(osize - 1 == splaytree_size(sc->files));
    }
    buffer_free(sc->dir_name);
    buffer_free(sc->hash_key);
    free(sc);
}

namespace {

// A path that failed is examined again only in the next second, like one that
// exists: every POST names a missing file, and browsers poll. Only while the
// cache is small, so a flood of made-up names cannot grow it.
handler_t RememberFailure(server* srv, stat_cache_entry* sce, int key, buffer* name, int err)
{
    stat_cache* sc = srv->stat_cache;
    // Failures are cached only with the simple engine; otherwise the caller just receives errno.
    if (srv->srvconf.stat_cache_engine == STAT_CACHE_ENGINE_SIMPLE) {
        // An entry found under the same key is overwritten even if it belonged to another name.
        if (sce == nullptr && splaytree_size(sc->files) < kMaxRememberedNames) {
            sce = EntryInit();
            sc->files = splaytree_insert(sc->files, key, sce);
        }
        if (sce != nullptr) {
            stat_cache_drop_window(sc, sce);
            buffer_copy_string_buffer(sce->name, name);
            buffer_reset(sce->content_type);
            buffer_reset(sce->etag);
            memset(&sce->st, 0, sizeof(sce->st));
            sce->is_symlink = 0;
            sce->stat_ts = srv->cur_ts;
            sce->stat_errno = err;
        }
    }
    // errno is set last so the caller sees err even after the allocations above.
    errno = err;
    return HANDLER_ERROR;
}

}  // namespace

handler_t stat_cache_get_entry(server* srv, connection* con, buffer* name, stat_cache_entry** ret)
{
    stat_cache* sc = srv->stat_cache;
    *ret = nullptr;
    buffer_copy_string_buffer(sc->hash_key, name);
    // The follow_symlink setting is hashed in, so one path looked up under both settings gets two
    // keys and separate is_symlink results.
    buffer_append_long(sc->hash_key, con->conf.follow_symlink);
    int key = HashKey(sc->hash_key);
    // After the splay, a matching entry can only be at the root.
    sc->files = splaytree_splay(sc->files, key);
    stat_cache_entry* sce = nullptr;
    if (sc->files && sc->files->key == key) {
        sce = (stat_cache_entry*)sc->files->data;
        // A hit needs the same name, to rule out a hash collision, plus the simple engine and a
        // stat taken in the current second.
        if (buffer_is_equal(name, sce->name) && srv->srvconf.stat_cache_engine == STAT_CACHE_ENGINE_SIMPLE &&
            sce->stat_ts == srv->cur_ts) {
            if (sce->stat_errno != 0) {
                errno = sce->stat_errno;
                return HANDLER_ERROR;
            }
            *ret = sce;
            return HANDLER_GO_ON;
        }
    }

    // used counts the terminator, so the path length is used-1.
    std::string path(name->ptr ? name->ptr : "", name->used ? name->used - 1 : 0);
    std::string real = plat::Path(path);
    struct stat st;
    if (stat(real.c_str(), &st) == -1)
        return RememberFailure(srv, sce, key, name, errno);
    if (S_ISREG(st.st_mode)) {
        // A regular file named with a trailing slash fails as ENOTDIR.
        if (!path.empty() && path.back() == '/')
            return RememberFailure(srv, sce, key, name, ENOTDIR);
        // Opening checks that the file is readable; the descriptor is closed at once.
        int fd = open(real.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd == -1)
            return RememberFailure(srv, sce, key, name, errno);
        close(fd);
    }
    if (sce == nullptr) {
        sce = EntryInit();
        sc->files = splaytree_insert(sc->files, key, sce);
    } else if (!buffer_is_equal(name, sce->name) || !SameFile(st, sce->st)) {
        stat_cache_drop_window(sc, sce);
    }
    // On a key shared by two names the entry now holds the newer name only.
    buffer_copy_string_buffer(sce->name, name);
    buffer_reset(sce->content_type);
    buffer_reset(sce->etag);
    sce->stat_errno = 0;
    sce->st = st;
    sce->stat_ts = srv->cur_ts;
    sce->is_symlink = 0;
    if (!con->conf.follow_symlink) {
        if (IsLink(srv, path)) {
            sce->is_symlink = 1;
        } else if (path.size() > 1) {
            std::string dir = path;
            // Tests each parent prefix. For /a/b/c it checks /a/b and then /a, stopping at the
            // slash at index 0 or on the first link found.
            for (size_t slash; !sce->is_symlink && (slash = dir.rfind('/')) != std::string::npos && slash > 0;) {
                dir.resize(slash);
                if (IsLink(srv, dir))
                    sce->is_symlink = 1;
            }
        }
    }
    if (S_ISREG(st.st_mode)) {
        array* types = con->conf.mimetypes;
        // The first type key that is a case-insensitive suffix of the path wins, so .html matches
        // /x/INDEX.HTML. Empty keys are skipped, and content_type stays empty if nothing matches.
        for (size_t i = 0; types && i < types->used; ++i) {
            data_string* ds = (data_string*)types->data[i];
            size_t klen = ds->key->used ? ds->key->used - 1 : 0;
            if (klen == 0 || klen > path.size())
                continue;
            if (strncasecmp(path.c_str() + path.size() - klen, ds->key->ptr, klen) == 0) {
                buffer_copy_string_buffer(sce->content_type, ds->value);
                break;
            }
        }
    }
    // Only regular files and directories get an entity tag, built from the fresh status.
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))
        etag_create(sce->etag, &sce->st, con->etag_flags);
    *ret = sce;
    return HANDLER_GO_ON;
}

// Sets stat_ts to 0 in every node, so the same-second test at lookup fails unless cur_ts is 0.
// This keeps the tree shape and any windows.
void stat_cache_forget(server* srv)
{
    std::vector<tree_node*> stack{srv->stat_cache ? srv->stat_cache->files : nullptr};
    while (!stack.empty()) {
        tree_node* n = stack.back();
        stack.pop_back();
        if (n == nullptr)
            continue;
        ((stat_cache_entry*)n->data)->stat_ts = 0;
        stack.push_back(n->left);
        stack.push_back(n->right);
    }
}

int stat_cache_trigger_cleanup(server* srv)
{
    stat_cache* sc = srv->stat_cache;
    if (sc == nullptr || sc->files == nullptr)
        return 0;
    // Keys are collected first because each delete splays and reshapes the tree, which would break
    // the walk.
    std::vector<int> old;
    std::vector<tree_node*> stack{sc->files};
    while (!stack.empty()) {
        tree_node* n = stack.back();
        stack.pop_back();
        if (n == nullptr)
            continue;
        // An entry stat'ed at second 100 is removed from second 103 on. Remembered failures age
        // out the same way.
        if (srv->cur_ts - ((stat_cache_entry*)n->data)->stat_ts > 2)
            old.push_back(n->key);
        stack.push_back(n->left);
        stack.push_back(n->right);
    }
    for (int key : old) {
        sc->files = splaytree_splay(sc->files, key);
        // The key is checked again after splaying; a node is removed only if its key is still in
        // the tree.
        if (sc->files && sc->files->key == key) {
            EntryFree(sc, (stat_cache_entry*)sc->files->data);
            sc->files = splaytree_delete(sc->files, key);
        }
    }
    return 0;
}
