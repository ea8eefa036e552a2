/// @file
/// A program's node on the peer network: announces itself, joins the site's
/// groups, sends framed messages, keeps the table of known peers and reports
/// every event to an EventCallback.
#pragma once

#include "corvo/export.h"

#include <czmq.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "corvo/discovery.h"
#include "corvo/keys.h"
#include "corvo/log_throttle.h"
#include "corvo/peer_table.h"
#include "corvo/proto/command.pb.h"
#include "corvo/proto/info.pb.h"
#include "corvo/proto/log.pb.h"
#include "corvo/proto/property.pb.h"

/// The zyre library's node, opaque here; a Network owns exactly one while
/// it lives.
typedef struct _zyre_t zyre_t;

namespace corvo {

class KeyWatch;
class Peer;
class Property;
namespace detail {
/// What the network reads of a WHISPER's or SHOUT's frames (network.cpp).
struct MessageFrames;
}  // namespace detail

/// One event of the ZRE node, copied out of the zyre event so that the peer
/// table rules and the message dispatch do not depend on where it came from.
struct CORVO_API NetworkEvent {
    std::string type;         ///< "ENTER", "EXIT", "JOIN", "LEAVE", "WHISPER", "SHOUT", ...
    std::string peerUuid;     ///< the sending peer's UUID, every event
    std::string peerName;     ///< ENTER only
    std::string peerAddress;  ///< ENTER only
    std::string group;        ///< JOIN, LEAVE, SHOUT; empty otherwise
    /// Beacon headers the node reads on ENTER ("client", "type"); a header the
    /// peer did not send is absent.
    std::unordered_map<std::string, std::string> headers;
    zmsg_t* msg = nullptr;  ///< WHISPER, SHOUT; not owned
};

/// How the network node reports events to the program. Every operation has an
/// empty default body. Every call comes from the thread that calls
/// Network::recv (the application thread); the peer passed is the table's
/// entry, shared, never null, and may be kept after the call.
class CORVO_API EventCallback {
public:
    /// A peer shouted its status value (already stored in peer->status).
    virtual void onStatus(std::shared_ptr<Peer> /*peer*/, unsigned int /*status*/) {}
    /// A peer's log record, received while the node is in the log group;
    /// its texts are within the bounds below.
    virtual void onLog(std::shared_ptr<Peer> /*peer*/, const corvo::proto::Log& /*log*/) {}
    /// A peer joined the site group: it is now in the peer table, with its
    /// beacon headers read; its Info usually follows (onInfo).
    virtual void onEnter(std::shared_ptr<Peer> /*peer*/) {}
    /// A peer left (a group of the site, or the network), joined a group
    /// outside the site after a callback was told of it (onEnter, or any of
    /// its messages: onInfo, onStatus, a request...), or was dropped for
    /// breaking a bound; its entry leaves the peer table right after this
    /// call, even when the call throws. So every peer a callback was handed
    /// leaves through onExit, once, and may do so without an onEnter. A peer
    /// that joins a group outside the site before any callback was told of
    /// it is forgotten without this call.
    virtual void onExit(std::shared_ptr<Peer> /*peer*/) {}
    /// A peer's command, after handleCommand let it pass.
    virtual void onCommand(std::shared_ptr<Peer> /*peer*/, const corvo::proto::Command& /*command*/) {}
    /// A peer broadcast a new value of a property it described in its Info
    /// (received while in the property group, see setRecvValue); `property`
    /// is the updated copy in peer->properties, valid until its Info changes.
    virtual void onProperty(std::shared_ptr<Peer> /*peer*/, const Property& /*property*/) {}
    /// A peer's request to change one of our properties, after
    /// handlePropertyCommand let it pass.
    virtual void onPropertyCommand(std::shared_ptr<Peer> /*peer*/, const corvo::proto::PropertyChange& /*change*/) {}
    /// Our property `name` now holds a value outside its limits or choices
    /// (the value is kept); a Daemon calls it from PropertyOwner::outOfRange.
    virtual void onPropertyError(std::string /*name*/) {}
    /// A peer's Info was merged into its entry (commands, properties,
    /// status names): the peer can now be addressed by them.
    virtual void onInfo(std::shared_ptr<Peer> /*peer*/) {}
    /// A peer's answer to a request of ours (tag 5). A non-empty `error`
    /// means the request was refused, for that reason.
    virtual void onResponse(std::shared_ptr<Peer> /*peer*/, const corvo::proto::Response& /*response*/) {}
    /// A message of image transfer (tags 8 to 11, see corvo/image_service.h)
    /// or a camera's announcement of a saved image (tag 12, read it with
    /// parseImageReady), undecoded: `data` holds `size` bytes of the payload.
    virtual void onImageMessage(std::shared_ptr<Peer> /*peer*/, uint8_t /*tag*/, const unsigned char* /*data*/,
                                size_t /*size*/)
    {}
    /// The key directory no longer holds `identity` (see
    /// Network::watchKeys): it is not trusted any more and its peers are
    /// dropped. An identity whose file was only changed (key, names) is not
    /// reported. Called from Network::reportRevocations(), which App's loop
    /// calls every turn: within a turn (5 ms) of the node's change (an event
    /// loop of one's own calls it each turn too, see waitDescriptor()).
    virtual void onRevoked(const std::string& /*identity*/) {}

    /// Where the network hands over a peer's command and change request. A
    /// daemon checks them here before its onCommand and onPropertyCommand
    /// run; by default they are passed on unchecked.
    virtual void handleCommand(std::shared_ptr<Peer> peer, const corvo::proto::Command& command)
    {
        onCommand(std::move(peer), command);
    }
    /// The change-request counterpart of handleCommand: passes `change` on
    /// to onPropertyCommand unless overridden.
    virtual void handlePropertyCommand(std::shared_ptr<Peer> peer, const corvo::proto::PropertyChange& change)
    {
        onPropertyCommand(std::move(peer), change);
    }

protected:
    ~EventCallback() = default;
};

/// Bounds on what a peer's message may hold. A peer whose message breaks one
/// is dropped: it leaves the peer table (onExit is called), the reason is
/// written once to standard error, and its later messages are ignored.
/// - kMaxMessageFrames: frames of one message (ours have two: tag, payload);
/// - kMaxInfoEntries: properties, commands and status names of one Info;
/// - kMaxCommandArgs: arguments declared by one command of an Info;
/// - kMaxNameBytes: a property, command, argument or status name, a unit, a
///   logger name;
/// - kMaxDescriptionBytes: a description, a status text, a log message.
/// Property values and choices have their own bounds (property.h).
constexpr size_t kMaxMessageFrames = 16;
/// Bytes of a message's payload frame: the node's own cap on a frame, so
/// only a caller of handleEvent can exceed it; such a message drops its
/// sender like every other bound, and never throws.
constexpr size_t kMaxPayloadBytes = 16 * 1024 * 1024;
/// Properties, commands and status names of one Info, and of all that is
/// known of one peer after merging its Infos; each kind counted on its own.
constexpr size_t kMaxInfoEntries = 4096;
/// Arguments declared by one command of an Info.
constexpr size_t kMaxCommandArgs = 256;
/// Bytes of one name: property, command, argument or status name, unit,
/// logger name.
constexpr size_t kMaxNameBytes = 1024;
/// Bytes of one description, status text or log message.
constexpr size_t kMaxDescriptionBytes = 64 * 1024;
/// Bytes the node keeps for one peer: its Info entries (names, descriptions,
/// units, choice labels, command and status texts) and its property values,
/// each counted with a fixed cost of 64 bytes per entry, label and list item
/// on top of its text. A peer that grows beyond it is dropped.
constexpr size_t kMaxPeerBytes = 16 * 1024 * 1024;
/// Bytes the node keeps for all peers together; the peer whose message would
/// take the total beyond it is dropped.
constexpr size_t kMaxAllPeersBytes = 256 * 1024 * 1024;

/// The node of one program on the peer network (see the file's description).
/// Single-threaded: every call comes from the application thread.
class CORVO_API Network {
public:
    /// A node that reports to `callback` (not owned; it outlives the node);
    /// `verbose` switches the ZRE node's tracing on.
    Network(EventCallback* callback, bool verbose);
    ~Network();
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    /// The component name the node announces (must precede start).
    void setName(const std::string& name);
    /// The UDP discovery port (must precede start).
    void setPort(int port);
    /// Discovery and mailboxes on this interface (must precede start).
    void setInterface(const std::string& iface);
    /// How the node finds its peers (must precede start): UDP beacons on or
    /// off, a gossip endpoint to bind and gossip endpoints to connect to
    /// (see corvo/discovery.h). Beacons alone by default.
    void setDiscovery(const DiscoveryOptions& options);
    /// The discovery settings given to setDiscovery().
    const DiscoveryOptions& discovery() const { return discoveryOptions; }
    /// A beacon header (must precede start).
    void setHeader(const std::string& key, const std::string& value);
    /// The "client" header: 1 for a client, 0 for a daemon.
    void setClient(bool client);
    /// The "type" header.
    void setType(std::string type);
    /// Switches the ZRE node's tracing on.
    void setVerbose();
    /// Secures the node (must precede start): its own key pair and the
    /// identities it trusts. Throws KeyError when the keys are refused or the
    /// library was built without the bundled ZRE node.
    void setSecurity(const KeyPair& own, const std::vector<Identity>& trusted);
    /// True once setSecurity succeeded.
    bool isSecured() const { return secured; }
    /// Lowers (or raises) the bounds on bytes kept, per peer and for all
    /// peers (kMaxPeerBytes and kMaxAllPeersBytes by default): for a small
    /// machine, or a test that needs no 256 MiB to reach them.
    void setByteBounds(size_t perPeer, size_t allPeers);
    /// Rereads the key directory `directory` while the node runs (after
    /// setSecurity, before start; see key_watch.h for when it looks): an
    /// identity removed from it, or whose key or names changed, is no longer
    /// trusted as it was. Its new connections are refused, and its peers
    /// are dropped (EXIT) as soon as the change is seen: within
    /// KeyWatch::kCheckPeriodMs (1 s), about 0.1 s where inotify works. An
    /// identity added to it is trusted from then on.
    void watchKeys(const std::string& directory);
    /// Tells the callback (onRevoked) of every identity the key watch has
    /// stopped trusting since the last call, once each. The key watch runs
    /// on a thread of its own, so this is called from the application
    /// thread instead: App's loop does at every turn. Nothing to tell costs
    /// one atomic load.
    void reportRevocations();

    /// Starts the node (says so and keeps dropping sends when it cannot).
    void start();
    /// Stops the node; peers see it leave.
    void stop();
    /// The node's own UUID.
    std::string getUUID();
    /// How the node found the peer with this UUID: "beacon" (its UDP
    /// beacon), "gossip" (a gossip tuple), "beacon,gossip" (both), or empty
    /// (it greeted this node first and was not heard of either way yet, it
    /// is not a peer, or the ZRE library cannot tell).
    std::string foundBy(const std::string& uuid) const;

    /// True when an event is waiting, after at most `timeout` ms. A wait
    /// (timeout not 0) also watches the node's inbox and reads what arrives
    /// there on this thread (one thread wake-up less per message); see
    /// setDirectReceive.
    bool poll(int timeout);
    /// Whether poll() reads the node's inbox itself (on by default). Off,
    /// every message is read by the node's thread and handed over.
    void setDirectReceive(bool on) { directReceive = on; }
    /// True when the node would take a message now (1 ms wait).
    bool pollout();
    /// The node's event socket (a libzmq socket handle), for a program that
    /// waits on it together with sources of its own; null when not started.
    void* eventSocket() const;
    /// A descriptor to wait on with an event loop of one's own (ZMQ_FD of
    /// the event socket): it becomes readable when an event may have come
    /// since poll() last returned false. So a program that reads events
    /// until poll(0) is false may wait on it alone; a poll() that returned
    /// true leaves it silent. -1 when the node has not started.
    /// Such a loop must also call reportRevocations() at each turn (its
    /// waits bounded, e.g. 5 ms as App's): the key watch does not make this
    /// descriptor readable, and without that call a revoked identity keeps
    /// what the callback would end (a daemon's lock).
    int waitDescriptor() const;
    /// For the same loop: the node's inbox descriptor, when the ZRE library
    /// lets this thread read the inbox itself and setDirectReceive() has
    /// not turned that off (else -1). When it signals,
    /// readInbox() reads what came (one thread wake-up less per message);
    /// the events then wait for poll() as any other. Call poll() next:
    /// these events do not make waitDescriptor() readable.
    int inboxWaitDescriptor() const;
    /// Reads the node's inbox on this thread. False when the node's thread
    /// has it (or cannot be read here): its events then come through the
    /// event socket alone, until poll(0) has found nothing.
    bool readInbox();
    /// The loop of one's own is about to block with inboxWaitDescriptor()
    /// among what it waits on (true), or has woken (false). While it waits,
    /// the node's thread leaves the inbox to it: a message then wakes one
    /// thread instead of two. Every true needs its false; poll() does this
    /// itself.
    void setInboxWaiting(bool waiting);
    /// Events the node dropped because this program read them too slowly
    /// (it holds up to 100,000 unread events or 64 MiB, then counts and
    /// warns); always 0 with a ZRE library that does not count them.
    uint64_t droppedEvents() const;

    /// Joins a group: its shouts reach this program from then on, and it is
    /// listed in joinedGroups().
    void join(const std::string& group);
    /// Leaves a group: its shouts no longer reach this program, and it leaves
    /// joinedGroups().
    void leave(const std::string& group);
    /// Receive the site's log records (join or leave the log group).
    void setRecvLog(bool on);
    /// Receive the site's value broadcasts (join or leave the property group).
    void setRecvValue(bool on);

    /// Shouts a framed message to `group`. Every send operation takes
    /// ownership of the message and drops it while the node is not started.
    void sendGroup(zmsg_t* msg, const std::string& group);
    /// Shouts to the log group.
    void sendLog(zmsg_t* msg);
    /// Shouts to the site group.
    void sendAll(zmsg_t* msg);
    /// Whispers to one peer (dropped for a null peer).
    void sendOne(zmsg_t* msg, std::shared_ptr<Peer> peer);
    /// Shouts this program's status to the site group.
    void sendStatus(unsigned int status);
    /// Shouts a log record to the log group.
    void sendLog(const corvo::proto::Log& log);
    /// Whispers a command to `peer`.
    void sendCommand(std::shared_ptr<Peer> peer, std::string name, std::vector<std::string> args);
    /// Shouts the value of a property to the property group.
    void sendProperty(const Property* property);
    /// Whispers a request to `peer` to set its property to this value.
    void changeProperty(std::shared_ptr<Peer> peer, const Property* property);
    /// Whispers an answer (tag 5) to the peer with this UUID.
    void sendResponse(const std::string& peerUuid, const corvo::proto::Response& response);

    /// Takes one event from the node and handles it.
    void recv();
    /// Applies the peer table rules to one event and calls the callback.
    /// recv() feeds it from the zyre node; exceptions of the callback pass.
    void handleEvent(const NetworkEvent& event);
    /// Merges a peer's Info into what is known of it, then onInfo.
    void parseInfo(std::shared_ptr<Peer> peer, corvo::proto::Info info);
    /// A peer's change: a request goes to handlePropertyCommand, a broadcast
    /// updates the peer's copy (when described) and calls onProperty.
    void updateProperty(std::shared_ptr<Peer> peer, const corvo::proto::PropertyChange& change);

    /// The known peers, and the lookups everyone uses (see PeerTable).
    const PeerTable& peers() const { return table; }
    /// The peer a request for `nameOrUuid` should go to: peers().find().
    std::shared_ptr<Peer> findPeer(const std::string& nameOrUuid) const { return table.find(nameOrUuid); }
    /// Every known peer with this name, newest first: peers().named().
    std::vector<std::shared_ptr<Peer>> peersNamed(const std::string& name) const { return table.named(name); }

    /// True while the node runs.
    bool isStarted() const { return started; }
    /// The groups joined so far.
    const std::unordered_set<std::string>& joinedGroups() const { return groups; }

    std::string siteGroup;  ///< the site name: status, and JOINs announce peers
    std::string propGroup;  ///< site + "-prop": value broadcasts
    std::string logGroup;   ///< site + "-log": log records

private:
    void handleEvent(const NetworkEvent& event, const detail::MessageFrames* frames);
    void handleMessage(const NetworkEvent& event, const std::shared_ptr<Peer>& peer,
                       const detail::MessageFrames& frames);
    /// Hands the discovery settings to the zyre node, before it starts.
    void applyDiscovery();
    /// Stops and destroys the zyre node; later calls do nothing.
    void releaseNode();
    /// Exit handler: releases every node still alive when the process ends.
    static void releaseLiveNodes();

    // The "CommandDelay" line of a command, throttled per requester.
    void writeCommandDelay(const Peer& peer, const corvo::proto::Command& command);
    /// Recounts what `peer` keeps; drops it (true) when it breaks a bound.
    bool overBytes(Peer& peer);
    /// Drops a peer that broke a bound, as described above.
    void dropPeer(const std::string& uuid, const std::string& why);
    /// Trusts the identities `now` instead of the ones before (the key
    /// watch's thread).
    void applyTrust(const std::vector<Identity>& now);
    // The node's inbox descriptor for poll(), -1 when not watched; a read
    // of the inbox on this thread (false: the node's thread has it).
    int inboxDescriptor() const;
    bool receiveDirect();
    // Whether the node has queued an event for this thread (no system call).
    bool eventQueued() const;
    // Whether eventQueued() also re-arms the event socket's descriptor when
    // it finds none, so that no look at ZMQ_EVENTS is due after it.
    bool eventQueueArms() const;

    zyre_t* node = nullptr;
    PeerTable table;
    // The "CommandDelay" console line: at most kAuditBurst-like 20 per
    // requester in 10 s, then counted.
    LogThrottle commandLines{20};
    std::unordered_set<std::string> groups;
    EventCallback* callback = nullptr;
    DiscoveryOptions discoveryOptions;
    bool discoveryApplied = false;
    // Public keys of the trusted identities, by name: the keys of secured
    // gossip endpoints ("tcp://HOST:PORT@IDENTITY").
    std::unordered_map<std::string, std::string> trustedKeys;
    bool started = false;
    bool secured = false;
    bool directReceive = true;
    size_t maxPeerBytes = kMaxPeerBytes;
    size_t maxAllPeersBytes = kMaxAllPeersBytes;
    std::vector<Identity> trustedNow;  // the key watch's thread, once started
    std::string keyDirectory;
    std::unique_ptr<KeyWatch> keyWatch;
    // The identities the key watch has stopped trusting, until
    // reportRevocations() hands them on (one entry per identity, so no more
    // than the key directory ever held).
    std::mutex revokedLock;
    std::set<std::string> revoked;
    std::atomic<bool> revocationsWaiting{false};
};

}  // namespace corvo
