/*
 * Declares the plain data records and, in the json namespace, one Describe specialization per
 * record. Each specialization lists the record's members as field(key, member pointer) entries in
 * a static constexpr tuple, keys in snake_case and in member order. Records nest: AuthResponse and
 * BootstrapResponse embed UserProfile and SubscriptionData. BootstrapResponse also holds
 * GlobalAppConfig and lists of ServerNode and GameItem, and DiagnosticsResponse holds a list of
 * GameServerTarget. Every scalar has a default initializer, so a default-constructed record is a
 * complete, predictable value.
 */
#pragma once
// The records exchanged with the page, the service and the cache file. Member order
// is the order in which they are written.
#include <cstdint>
#include <string>
#include <vector>

#include "json/json.h"

namespace zelnor {

using json::Nullable;
using json::StringMap;

// A default-constructed profile is unauthenticated, with empty strings.
struct UserProfile {
    std::string ID;
    std::string Phone;
    std::string Role;
    bool IsAuthenticated = false;
};

// Traffic and day counts are signed 64-bit. Nothing in this record keeps them non-negative or
// consistent with one another.
struct SubscriptionData {
    std::string PlanName;
    std::string PlanType;
    std::int64_t TrafficTotalMB = 0;
    std::int64_t TrafficUsedMB = 0;
    std::int64_t TrafficRemainingMB = 0;
    std::int64_t DaysLeft = 0;
    std::string ExpiresAt;
    std::string Status;  // "trial", "active", "exhausted", "expired" or "none": the page's badge and connect gate
};

struct ServerNode {
    std::string ID;
    std::string Name;
    std::string Host;
    std::string ServerIP;  // used instead of Host when set
    // Port is a 64-bit integer, so the record itself does not bound it to the port range.
    std::int64_t Port = 0;
    std::string Type;
    std::string Flag;
    std::int64_t PingMs = 0;
    std::string HopPorts;
    bool PingMeasured = false;  // PingMs is this client's own measurement, not the service's figure
};

struct GameItem {
    std::int64_t ID = 0;
    std::string Name;
    Nullable<std::vector<std::string>> ProcessNames;
    std::string Category;
    std::string IconURL;
    std::string CoverURL;
    std::string LogoURL;
};

// TunnelMTU defaults to 0 and the announcement to disabled.
struct GlobalAppConfig {
    std::string AnnouncementText;
    bool AnnouncementEnabled = false;
    std::string ClientVersion;
    std::string ClientDownloadURL;
    std::string DefaultDNS;
    std::int64_t TunnelMTU = 0;
    Nullable<StringMap> UITexts;
};

struct AuthResponse {
    // Defaults to false, so a record built but never filled in reads as a failure.
    bool Success = false;
    std::string Token;
    bool IsNewUser = false;
    UserProfile User;
    SubscriptionData Subscription;
    std::string Message;
    std::string Error;
};

struct BootstrapResponse {
    // Defaults to false, like AuthResponse::Success, so an unfilled record reads as a failure.
    bool Success = false;
    std::string VersionHash;
    UserProfile User;
    SubscriptionData Subscription;
    Nullable<std::vector<ServerNode>> Servers;
    Nullable<std::vector<GameItem>> Games;
    GlobalAppConfig Config;
    std::string Error;
};

// Groups the connection's live figures: the connection itself, probe statistics, the game's
// traffic, the tunnel test, the watchdog's view and the connection as requested. A
// default-constructed record is disconnected, idle and all zeros.
struct LiveStatsResponse {
    bool IsConnected = false;
    std::string ConnectedGame;
    std::string TargetNode;
    // Uptime is in seconds, while SessionStartedAtMs is unix milliseconds.
    std::int64_t UptimeSec = 0;
    std::int64_t PingMs = 0;
    // Measured by the background prober of the current run.
    std::int64_t JitterMs = 0;
    std::int64_t ProbesSent = 0;
    std::int64_t ProbesLost = 0;
    Nullable<std::vector<std::int64_t>> PingHistory;
    // The direct node probe has had an answer in this run; until then loss means nothing.
    bool NodeAnswered = false;
    // The game's traffic through the node, from the core's connection list (0 when not known).
    bool TrafficKnown = false;
    std::int64_t GameConnections = 0;
    std::int64_t GameUploadBytes = 0;
    std::int64_t GameDownloadBytes = 0;
    std::int64_t GameUploadRate = 0;    // bytes per second over the last interval
    std::int64_t GameDownloadRate = 0;
    Nullable<std::vector<std::string>> GameProcesses;
    std::int64_t GameBypassConnections = 0;  // the game's own connections that go around the node
    // The core's delay test through the node.
    bool TunnelChecked = false;
    // Both tunnel flags default to false, so a record made before any test reports the tunnel as
    // unchecked and not OK.
    bool TunnelOk = false;
    std::int64_t TunnelDelayMs = 0;
    std::int64_t TunnelFailures = 0;
    // The connection as the watchdog sees it: "idle", "connecting", "connected", "reconnecting", "ended".
    std::string TunnelState = "idle";
    std::int64_t CoreRestarts = 0;      // restarts of the core in this connection
    std::int64_t ReconnectAttempt = 0;  // 1..6 while reconnecting, else 0
    std::string BestServer;             // offered when the tunnel keeps failing after its restart
    std::string BestServerName;
    std::int64_t SessionStartedAtMs = 0;  // unix ms of the connection's start, kept across restarts
    // The connection as the page asked for it, for a page created again while connected.
    std::int64_t ConnectedGameId = 0;
    std::string ServerAddress;
    std::int64_t ServerPort = 0;
    std::string HopPorts;
    // This is a plain vector, unlike the Nullable GameProcesses.
    std::vector<std::string> ProcessNames;
};

// One game server target with its tag, address, measured ping and a free-text status.
struct GameServerTarget {
    std::string Tag;
    std::string Name;
    std::string Host;
    std::int64_t Port = 0;
    std::int64_t PingMs = 0;
    std::string Status;
};

// Both lists are Nullable, like the list members of the other records.
struct DiagnosticsResponse {
    Nullable<std::vector<GameServerTarget>> Targets;
    Nullable<std::vector<std::string>> Logs;
};

// Result of ConnectGame, DisconnectGame, OptimizeNetwork and FlushDNS: keys written in byte order.
using ResultMap = std::map<std::string, json::Value>;

}  // namespace zelnor

namespace zelnor::json {

// These specializations reopen zelnor::json, the namespace that declares Describe, which explicit
// specialization requires.
template <>
struct Describe<UserProfile> {
    // Class template argument deduction gives the tuple the exact types of the field() results.
    // The member pointers carry each member's type, so "id" here is tied to std::string.
    static constexpr auto fields = std::tuple{
        field("id", &UserProfile::ID),
        field("phone", &UserProfile::Phone),
        field("role", &UserProfile::Role),
        field("is_authenticated", &UserProfile::IsAuthenticated),
    };
};

template <>
struct Describe<SubscriptionData> {
    static constexpr auto fields = std::tuple{
        field("plan_name", &SubscriptionData::PlanName),
        field("plan_type", &SubscriptionData::PlanType),
        field("traffic_total_mb", &SubscriptionData::TrafficTotalMB),
        field("traffic_used_mb", &SubscriptionData::TrafficUsedMB),
        field("traffic_remaining_mb", &SubscriptionData::TrafficRemainingMB),
        field("days_left", &SubscriptionData::DaysLeft),
        field("expires_at", &SubscriptionData::ExpiresAt),
        field("status", &SubscriptionData::Status),
    };
};

template <>
struct Describe<ServerNode> {
    static constexpr auto fields = std::tuple{
        field("id", &ServerNode::ID),
        field("name", &ServerNode::Name),
        field("host", &ServerNode::Host),
        field("server_ip", &ServerNode::ServerIP),
        field("port", &ServerNode::Port),
        field("type", &ServerNode::Type),
        field("flag", &ServerNode::Flag),
        field("ping_ms", &ServerNode::PingMs),
        field("hop_ports", &ServerNode::HopPorts),
        field("ping_measured", &ServerNode::PingMeasured),
    };
};

template <>
struct Describe<GameItem> {
    static constexpr auto fields = std::tuple{
        field("id", &GameItem::ID),
        field("name", &GameItem::Name),
        field("process_names", &GameItem::ProcessNames),
        field("category", &GameItem::Category),
        field("icon_url", &GameItem::IconURL),
        field("cover_url", &GameItem::CoverURL),
        field("logo_url", &GameItem::LogoURL),
    };
};

template <>
struct Describe<GlobalAppConfig> {
    static constexpr auto fields = std::tuple{
        field("announcement_text", &GlobalAppConfig::AnnouncementText),
        field("announcement_enabled", &GlobalAppConfig::AnnouncementEnabled),
        field("client_version", &GlobalAppConfig::ClientVersion),
        field("client_download_url", &GlobalAppConfig::ClientDownloadURL),
        field("default_dns", &GlobalAppConfig::DefaultDNS),
        field("tunnel_mtu", &GlobalAppConfig::TunnelMTU),
        field("ui_texts", &GlobalAppConfig::UITexts),
    };
};

template <>
struct Describe<AuthResponse> {
    // Four keys here pass true as a third argument to field, which sets them apart from success,
    // user and subscription.
    static constexpr auto fields = std::tuple{
        field("success", &AuthResponse::Success),
        field("token", &AuthResponse::Token, true),
        field("is_new_user", &AuthResponse::IsNewUser, true),
        field("user", &AuthResponse::User),
        field("subscription", &AuthResponse::Subscription),
        field("message", &AuthResponse::Message, true),
        field("error", &AuthResponse::Error, true),
    };
};

template <>
struct Describe<BootstrapResponse> {
    // Only error carries the third argument in this record.
    static constexpr auto fields = std::tuple{
        field("success", &BootstrapResponse::Success),
        field("version_hash", &BootstrapResponse::VersionHash),
        field("user", &BootstrapResponse::User),
        field("subscription", &BootstrapResponse::Subscription),
        field("servers", &BootstrapResponse::Servers),
        field("games", &BootstrapResponse::Games),
        field("config", &BootstrapResponse::Config),
        field("error", &BootstrapResponse::Error, true),
    };
};

template <>
struct Describe<LiveStatsResponse> {
    // There are thirty-three keys, matching the thirty-three members one to one and in the same
    // order.
    static constexpr auto fields = std::tuple{
        field("is_connected", &LiveStatsResponse::IsConnected),
        field("connected_game", &LiveStatsResponse::ConnectedGame),
        field("target_node", &LiveStatsResponse::TargetNode),
        field("uptime_sec", &LiveStatsResponse::UptimeSec),
        field("ping_ms", &LiveStatsResponse::PingMs),
        field("jitter_ms", &LiveStatsResponse::JitterMs),
        field("probes_sent", &LiveStatsResponse::ProbesSent),
        field("probes_lost", &LiveStatsResponse::ProbesLost),
        field("ping_history", &LiveStatsResponse::PingHistory),
        field("node_answered", &LiveStatsResponse::NodeAnswered),
        field("traffic_known", &LiveStatsResponse::TrafficKnown),
        field("game_connections", &LiveStatsResponse::GameConnections),
        field("game_upload_bytes", &LiveStatsResponse::GameUploadBytes),
        field("game_download_bytes", &LiveStatsResponse::GameDownloadBytes),
        field("game_upload_rate", &LiveStatsResponse::GameUploadRate),
        field("game_download_rate", &LiveStatsResponse::GameDownloadRate),
        field("game_processes", &LiveStatsResponse::GameProcesses),
        field("game_bypass_connections", &LiveStatsResponse::GameBypassConnections),
        field("tunnel_checked", &LiveStatsResponse::TunnelChecked),
        field("tunnel_ok", &LiveStatsResponse::TunnelOk),
        field("tunnel_delay_ms", &LiveStatsResponse::TunnelDelayMs),
        field("tunnel_failures", &LiveStatsResponse::TunnelFailures),
        field("tunnel_state", &LiveStatsResponse::TunnelState),
        field("core_restarts", &LiveStatsResponse::CoreRestarts),
        field("reconnect_attempt", &LiveStatsResponse::ReconnectAttempt),
        field("best_server", &LiveStatsResponse::BestServer),
        field("best_server_name", &LiveStatsResponse::BestServerName),
        field("session_started_at_ms", &LiveStatsResponse::SessionStartedAtMs),
        field("connected_game_id", &LiveStatsResponse::ConnectedGameId),
        field("server_address", &LiveStatsResponse::ServerAddress),
        field("server_port", &LiveStatsResponse::ServerPort),
        field("hop_ports", &LiveStatsResponse::HopPorts),
        field("process_names", &LiveStatsResponse::ProcessNames),
    };
};

template <>
struct Describe<GameServerTarget> {
    static constexpr auto fields = std::tuple{
        field("tag", &GameServerTarget::Tag),
        field("name", &GameServerTarget::Name),
        field("host", &GameServerTarget::Host),
        field("port", &GameServerTarget::Port),
        field("ping_ms", &GameServerTarget::PingMs),
        field("status", &GameServerTarget::Status),
    };
};

template <>
struct Describe<DiagnosticsResponse> {
    static constexpr auto fields = std::tuple{
        field("targets", &DiagnosticsResponse::Targets),
        field("logs", &DiagnosticsResponse::Logs),
    };
};

}  // namespace zelnor::json
