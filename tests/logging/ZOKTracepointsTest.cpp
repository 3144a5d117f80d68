/*
 * These tests check tracepoint writers, text readers and the registry between them against a
 * hand-written table of expected rows. Values go through a generated `_WriteBinary` function into
 * a `Binary`, which is then read either through `GetStringFromBinaryEvent` by provider and event,
 * or directly by the matching `_ReadString`. The writer calls come from expanding
 * `ZOK_TRACEPOINT_LIST`, while the table is typed out separately, so a changed field, level or
 * name shows up as a mismatch. Further tests fix byte offsets, escaping, number formats, failure
 * on short payloads, and lookups from several threads at once.
 */
#include "ZOKTracepoints.h"

#include "ZOKResult.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

using namespace ZOK;
using namespace ZOK::Tracepoints;

namespace {

// Every tracepoint written with one value per type (a text: its field's name and "_v"),
// and the text its row of the tables gives for them.
struct Row {
    // Provider and event joined by one colon. `render` splits at that colon, and `writers` and
    // `readStringMap_` use the same form, so the spelling and case must match exactly.
    char const* key;
    // Compared as a plain number with the catalogue's level for the same key; nothing in these
    // tests orders or filters by it.
    int level;
    // Common prefix of the generated functions: `RunmeshZok_ErrorZok` gives
    // `RunmeshZok_ErrorZok_WriteBinary` and `RunmeshZok_ErrorZok_ReadString`.
    char const* stem;
    // The complete expected output, with fields in payload order. Constants such as `version = 1`
    // appear here although no writer argument supplies them, and a hidden field does not appear at
    // all.
    char const* text;
};
// Adding or removing a tracepoint means changing a row here and also the totals 94 and 93 and the
// per-provider counts in the tests below. The order of rows does not matter, because the tests
// match them by key.
Row const kRows[] = {
    {"runmesh_zok:hypervisorinfo_add", 6, "RunmeshZok_HypervisorinfoAdd", "message = \"message_v\", version = 1"},
    {"runmesh_zok:hypervisorinfo_remove", 6, "RunmeshZok_HypervisorinfoRemove", "message = \"message_v\", version = 1"},
    {"runmesh_zok:hypervisor_command", 6, "RunmeshZok_HypervisorCommand", "message = \"message_v\", version = 1"},
    {"runmesh_zok:hypervisor_creation_v2", 6, "RunmeshZok_HypervisorCreationV2", "message = \"message_v\", build_rev = -2147467259"},
    {"runmesh_zok:hypervisor_destruction", 6, "RunmeshZok_HypervisorDestruction", "message = \"message_v\", version = 1"},
    {"runmesh_zok:hypervisor_freeze_v1", 6, "RunmeshZok_HypervisorFreezeV1", "message = \"message_v\""},
    {"runmesh_zok:hypervisor_unfreeze_v1", 6, "RunmeshZok_HypervisorUnfreezeV1", "message = \"message_v\""},
    {"runmesh_zok:store_creation", 6, "RunmeshZok_StoreCreation", "message = \"message_v\", version = 1"},
    {"runmesh_zok:authentication_request", 6, "RunmeshZok_AuthenticationRequest", "message = \"message_v\", version = 1"},
    {"runmesh_zok:authentication_succeeded", 6, "RunmeshZok_AuthenticationSucceeded", "message = \"message_v\", version = 1"},
    {"runmesh_zok:authentication_rejected", 4, "RunmeshZok_AuthenticationRejected", "message = \"message_v\", version = 1"},
    {"runmesh_zok:cas_session_request_transient_v1", 6, "RunmeshZok_CasSessionRequestTransientV1", "keyfort_url = \"keyfort_url_v\", key = \"key_v\", referer = \"referer_v\""},
    {"runmesh_zok:cas_session_request_secret_v1", 6, "RunmeshZok_CasSessionRequestSecretV1", "keyfort_url = \"keyfort_url_v\", key = \"key_v\", referer = \"referer_v\""},
    {"runmesh_zok:cas_session_request_cookie_v1", 6, "RunmeshZok_CasSessionRequestCookieV1", "keyfort_url = \"keyfort_url_v\", key = \"key_v\", referer = \"referer_v\""},
    {"runmesh_zok:cas_session_request_password_v1", 6, "RunmeshZok_CasSessionRequestPasswordV1", "keyfort_url = \"keyfort_url_v\", key = \"key_v\", referer = \"referer_v\""},
    {"runmesh_zok:cas_session_response_transient_v1", 6, "RunmeshZok_CasSessionResponseTransientV1", "rc = -2147467259, http_code = -2147467259"},
    {"runmesh_zok:cas_session_response_secret_v1", 6, "RunmeshZok_CasSessionResponseSecretV1", "rc = -2147467259, http_code = -2147467259"},
    {"runmesh_zok:cas_session_response_cookie_v1", 6, "RunmeshZok_CasSessionResponseCookieV1", "rc = -2147467259, http_code = -2147467259"},
    {"runmesh_zok:cas_session_response_password_v1", 6, "RunmeshZok_CasSessionResponsePasswordV1", "rc = -2147467259, http_code = -2147467259"},
    {"runmesh_zok:auth_request_url_from_registry_v1", 6, "RunmeshZok_AuthRequestUrlFromRegistryV1", "tenant = \"tenant_v\", service = \"service_v\""},
    {"runmesh_zok:auth_url_retrieved_from_registry_v1", 6, "RunmeshZok_AuthUrlRetrievedFromRegistryV1", "tenant = \"tenant_v\", service = \"service_v\", url = \"url_v\""},
    {"runmesh_zok:auth_error_from_registry_v1", 3, "RunmeshZok_AuthErrorFromRegistryV1", "tenant = \"tenant_v\", service = \"service_v\", http_rc = -2147467259, error_message = \"error_message_v\""},
    {"runmesh_zok:auth_no_response_from_registry_v1", 3, "RunmeshZok_AuthNoResponseFromRegistryV1", "tenant = \"tenant_v\", service = \"service_v\", vexhttpclient_rc = -2147467259"},
    {"runmesh_zok:error_zok", 3, "RunmeshZok_ErrorZok", "message = \"message_v\", version = 1"},
    {"runmesh_zok:DEFAULT", 0, "RunmeshZok_Default", "message = \"message_v\", version = 1"},
    {"runmesh_zok:process_start_v2", 6, "RunmeshZok_ProcessStartV2", "executable = \"executable_v\", pid_child = -2147467259, redirect_file = \"redirect_file_v\", flags = -2147467259, is_boxed = -2147467259"},
    {"runmesh_zok:process_end", 6, "RunmeshZok_ProcessEnd", "message = \"message_v\", pid_child = -2147467259, version = 1"},
    {"runmesh_zok:node_autoscaled", 6, "RunmeshZok_NodeAutoscaled", "message = \"message_v\", index = -2147467259, version = 1"},
    {"runmesh_zok:node_creation", 6, "RunmeshZok_NodeCreation", "message = \"message_v\", index = -2147467259, version = 1"},
    {"runmesh_zok:node_destruction", 6, "RunmeshZok_NodeDestruction", "message = \"message_v\", index = -2147467259, version = 1"},
    {"runmesh_zok:select_request_v1", 6, "RunmeshZok_SelectRequestV1", "pool = \"pool_v\", id = \"id_v\""},
    {"runmesh_zok:select_pending_v1", 6, "RunmeshZok_SelectPendingV1", "pool = \"pool_v\", id = \"id_v\""},
    {"runmesh_zok:select_resolved_v2", 6, "RunmeshZok_SelectResolvedV2", "pool = \"pool_v\", id = \"id_v\", index = 18446744073709551615, hyp = \"hyp_v\""},
    {"runmesh_zok:select_unresolved_v1", 4, "RunmeshZok_SelectUnresolvedV1", "pool = \"pool_v\", id = \"id_v\", reason = \"reason_v\""},
    {"runmesh_zok:closeid_request_v1", 6, "RunmeshZok_CloseidRequestV1", "pool = \"pool_v\", id = \"id_v\""},
    {"runmesh_zok:closeid_forward_v1", 6, "RunmeshZok_CloseidForwardV1", "pool = \"pool_v\", id = \"id_v\""},
    {"runmesh_zok:closeid_resolved_v1", 6, "RunmeshZok_CloseidResolvedV1", "pool = \"pool_v\", id = \"id_v\", is_closed = -2147467259"},
    {"runmesh_zok:trace_start_select_request_v1", 6, "RunmeshZok_TraceStartSelectRequestV1", "traceid = \"traceid_v\", parent_traceid = \"parent_traceid_v\", previous_traceid = \"previous_traceid_v\", poolname = \"poolname_v\", uniquename = \"uniquename_v\""},
    {"runmesh_zok:trace_info_select_resolved_v1", 6, "RunmeshZok_TraceInfoSelectResolvedV1", "traceid = \"traceid_v\", poolname = \"poolname_v\", uniquename = \"uniquename_v\", hypervisorid = \"hypervisorid_v\", index = -2147467259"},
    {"runmesh_zok:trace_info_select_pending_v1", 6, "RunmeshZok_TraceInfoSelectPendingV1", "traceid = \"traceid_v\", poolname = \"poolname_v\", uniquename = \"uniquename_v\""},
    {"runmesh_zok:trace_warning_select_unresolved_v1", 4, "RunmeshZok_TraceWarningSelectUnresolvedV1", "traceid = \"traceid_v\", poolname = \"poolname_v\", uniquename = \"uniquename_v\", reason = \"reason_v\""},
    {"runmesh_zok:trace_end_select_request_v1", 6, "RunmeshZok_TraceEndSelectRequestV1", "traceid = \"traceid_v\", rc = -2147467259"},
    {"runmesh_zok:subscribe", 6, "RunmeshZok_Subscribe", "traceid = \"traceid_v\", parent_traceid = \"parent_traceid_v\", previous_traceid = \"previous_traceid_v\", pool = \"pool_v\""},
    {"runmesh_zok:unsubscribe", 6, "RunmeshZok_Unsubscribe", "traceid = \"traceid_v\", parent_traceid = \"parent_traceid_v\", previous_traceid = \"previous_traceid_v\", pool = \"pool_v\""},
    {"runmesh_zok:hypervisor_link_request_v2", 6, "RunmeshZok_HypervisorLinkRequestV2", "from_host = \"from_host_v\", from_port = 4294967295, to_host = \"to_host_v\", to_port = 4294967295, message = \"message_v\""},
    {"runmesh_zok:hypervisor_link_repair_request", 6, "RunmeshZok_HypervisorLinkRepairRequest", "from_host = \"from_host_v\", from_port = 4294967295, to_host = \"to_host_v\", to_port = 4294967295, message = \"message_v\""},
    {"runmesh_zok:hypervisor_link_succeeded_v2", 6, "RunmeshZok_HypervisorLinkSucceededV2", "from_host = \"from_host_v\", from_port = 4294967295, to_host = \"to_host_v\", to_port = 4294967295, message = \"message_v\""},
    {"runmesh_zok:hypervisor_link_failed_v2", 4, "RunmeshZok_HypervisorLinkFailedV2", "from_host = \"from_host_v\", from_port = 4294967295, to_host = \"to_host_v\", to_port = 4294967295, message = \"message_v\""},
    {"runmesh_pxn:profiler", 14, "RunmeshPxn_Profiler", "class = \"class_v\", object = \"object_v\", filepath = \"filepath_v\", elapsed_time_ms = 2.5, rc = -2147467259, version = 1"},
    {"runmesh_pxn:trace_start_v1", 6, "RunmeshPxn_TraceStartV1", "eventname = \"eventname_v\", traceid = \"traceid_v\", parent_traceid = \"parent_traceid_v\", previous_traceid = \"previous_traceid_v\", name = \"name_v\", callable_version = -2147467259"},
    {"runmesh_pxn:trace_start_v2", 6, "RunmeshPxn_TraceStartV2", "eventname = \"eventname_v\", traceid = \"traceid_v\", parent_traceid = \"parent_traceid_v\", previous_traceid = \"previous_traceid_v\", name = \"name_v\", callable_version = -2147467259, pxnpool = \"pxnpool_v\", zokpool = \"zokpool_v\", tenant = \"tenant_v\", user = \"user_v\""},
    {"runmesh_pxn:trace_IOs", 6, "RunmeshPxn_TraceIos", "eventname = \"eventname_v\", traceid = \"traceid_v\", paramValue = \"paramValue_v\""},
    {"runmesh_pxn:error", 3, "RunmeshPxn_Error", "type = \"type_v\", message = \"message_v\", rc = -2147467259, version = 1"},
    {"runmesh_pxn:info", 6, "RunmeshPxn_Info", "type = \"type_v\", message = \"message_v\", rc = -2147467259, version = 1"},
    {"runmesh_pxn:trace_critical_v1", 2, "RunmeshPxn_TraceCriticalV1", "eventname = \"eventname_v\", traceid = \"traceid_v\", message = \"message_v\""},
    {"runmesh_pxn:trace_error_v1", 3, "RunmeshPxn_TraceErrorV1", "eventname = \"eventname_v\", traceid = \"traceid_v\", message = \"message_v\""},
    {"runmesh_pxn:trace_warning_v1", 4, "RunmeshPxn_TraceWarningV1", "eventname = \"eventname_v\", traceid = \"traceid_v\", message = \"message_v\""},
    {"runmesh_pxn:trace_info_v1", 6, "RunmeshPxn_TraceInfoV1", "eventname = \"eventname_v\", traceid = \"traceid_v\", message = \"message_v\""},
    {"runmesh_pxn:trace_debug_v1", 14, "RunmeshPxn_TraceDebugV1", "eventname = \"eventname_v\", traceid = \"traceid_v\", message = \"message_v\""},
    {"runmesh_pxn:trace_end_v1", 6, "RunmeshPxn_TraceEndV1", "eventname = \"eventname_v\", traceid = \"traceid_v\", rc = -2147467259"},
    {"runmesh_pxn:trace_endW_v1", 4, "RunmeshPxn_TraceEndwV1", "eventname = \"eventname_v\", traceid = \"traceid_v\", rc = -2147467259"},
    {"runmesh_pxn_graph:trace_start", 6, "RunmeshPxnGraph_TraceStart", "traceid = \"traceid_v\", parent_traceid = \"parent_traceid_v\", previous_traceid = \"previous_traceid_v\", eventname = \"eventname_v\", displayname = \"displayname_v\", id = \"id_v\", port = \"port_v\""},
    {"runmesh_pxn_graph:trace_end", 6, "RunmeshPxnGraph_TraceEnd", "traceid = \"traceid_v\", eventname = \"eventname_v\", port = \"port_v\", rc = -2147467259"},
    {"runmesh_pxn_queuing:job_fetch_v1", 6, "RunmeshPxnQueuing_JobFetchV1", "jobid = \"jobid_v\", pxnpool = \"pxnpool_v\", name = \"name_v\", callable_version = -2147467259, tenant = \"tenant_v\""},
    {"runmesh_pxn_queuing:job_run_v1", 6, "RunmeshPxnQueuing_JobRunV1", "jobid = \"jobid_v\", nodeid = \"nodeid_v\""},
    {"runmesh_pxn_queuing:job_answer_v1", 6, "RunmeshPxnQueuing_JobAnswerV1", "jobid = \"jobid_v\", rc = -2147467259, reason = \"reason_v\""},
    {"runmesh_pxn_queuing:job_answerW_v1", 4, "RunmeshPxnQueuing_JobAnswerwV1", "jobid = \"jobid_v\", rc = -2147467259, reason = \"reason_v\""},
    {"runmesh_pxn_queuing:job_exception_v1", 4, "RunmeshPxnQueuing_JobExceptionV1", "jobid = \"jobid_v\", rc = -2147467259, reason = \"reason_v\""},
    {"runmesh_pxn_queuing:user_exit_v1", 6, "RunmeshPxnQueuing_UserExitV1", "jobids = jobids_v, rc = -2147467259, reason = \"reason_v\""},
    {"runmesh_pxn_queuing:error_v1", 3, "RunmeshPxnQueuing_ErrorV1", "reason = \"reason_v\", stacktrace = \"stacktrace_v\""},
    {"runmesh_pxn_queuing:tenant_priority_penalty_up_v1", 6, "RunmeshPxnQueuing_TenantPriorityPenaltyUpV1", "tenant = \"tenant_v\", priority_level = -2147467259"},
    {"runmesh_pxn_queuing:tenant_priority_penalty_down_v1", 6, "RunmeshPxnQueuing_TenantPriorityPenaltyDownV1", "tenant = \"tenant_v\", priority_level = -2147467259"},
    {"runmesh_elasc:invalid_conf_v1", 3, "RunmeshElasc_InvalidConfV1", "message = \"message_v\""},
    {"runmesh_elasc:invalid_use_v1", 3, "RunmeshElasc_InvalidUseV1", "message = \"message_v\""},
    {"runmesh_elasc:invalid_args_v1", 3, "RunmeshElasc_InvalidArgsV1", "message = \"message_v\""},
    {"runmesh_elasc:init_v1", 3, "RunmeshElasc_InitV1", "message = \"message_v\""},
    {"runmesh_elasc:call_e_v1", 3, "RunmeshElasc_CallEV1", "message = \"message_v\""},
    {"runmesh_elasc:call_java_e_v1", 3, "RunmeshElasc_CallJavaEV1", "message = \"message_v\""},
    {"runmesh_elasc:call_i_v1", 6, "RunmeshElasc_CallIV1", "message = \"message_v\""},
    {"runmesh_elasc:call_java_i_v1", 6, "RunmeshElasc_CallJavaIV1", "message = \"message_v\""},
    {"runmesh_users:critical_v2", 2, "RunmeshUsers_CriticalV2", "provider = \"provider_v\", eventname = \"eventname_v\", version = 2, message = \"message_v\", tags = \"tags_v\""},
    {"runmesh_users:error_v2", 3, "RunmeshUsers_ErrorV2", "provider = \"provider_v\", eventname = \"eventname_v\", version = 2, message = \"message_v\", tags = \"tags_v\""},
    {"runmesh_users:warning_v2", 4, "RunmeshUsers_WarningV2", "provider = \"provider_v\", eventname = \"eventname_v\", version = 2, message = \"message_v\", tags = \"tags_v\""},
    {"runmesh_users:info_v2", 6, "RunmeshUsers_InfoV2", "provider = \"provider_v\", eventname = \"eventname_v\", version = 2, message = \"message_v\", tags = \"tags_v\""},
    {"runmesh_users:debug_v2", 14, "RunmeshUsers_DebugV2", "provider = \"provider_v\", eventname = \"eventname_v\", version = 2, message = \"message_v\", tags = \"tags_v\""},
    {"runmesh_users:trace_start", 6, "RunmeshUsers_TraceStart", "provider = \"provider_v\", eventname = \"eventname_v\", async = \"async\", version = 1, traceid = \"traceid_v\", parent_traceid = \"parent_traceid_v\", previous_traceid = \"previous_traceid_v\", tags = \"tags_v\""},
    {"runmesh_users:trace_critical_v1", 2, "RunmeshUsers_TraceCriticalV1", "provider = \"provider_v\", eventname = \"eventname_v\", traceid = \"traceid_v\", message = \"message_v\", tags = \"tags_v\""},
    {"runmesh_users:trace_error_v1", 3, "RunmeshUsers_TraceErrorV1", "provider = \"provider_v\", eventname = \"eventname_v\", traceid = \"traceid_v\", message = \"message_v\", tags = \"tags_v\""},
    {"runmesh_users:trace_warning_v1", 4, "RunmeshUsers_TraceWarningV1", "provider = \"provider_v\", eventname = \"eventname_v\", traceid = \"traceid_v\", message = \"message_v\", tags = \"tags_v\""},
    {"runmesh_users:trace_info_v1", 6, "RunmeshUsers_TraceInfoV1", "provider = \"provider_v\", eventname = \"eventname_v\", traceid = \"traceid_v\", message = \"message_v\", tags = \"tags_v\""},
    {"runmesh_users:trace_debug_v1", 14, "RunmeshUsers_TraceDebugV1", "provider = \"provider_v\", eventname = \"eventname_v\", traceid = \"traceid_v\", message = \"message_v\", tags = \"tags_v\""},
    {"runmesh_users:metric_v1", 6, "RunmeshUsers_MetricV1", "provider = \"provider_v\", category = \"category_v\", set = \"set_v\", name = \"name_v\", value = 0.1, unit = \"unit_v\", period = \"period_v\", tags = \"tags_v\""},
    {"runmesh_users:trace_end_v2", 6, "RunmeshUsers_TraceEndV2", "provider = \"provider_v\", eventname = \"eventname_v\", async = \"async\", traceid = \"traceid_v\", rc = -2147467259, tags = \"tags_v\""},
    {"runmesh_users:trace_endW_v2", 4, "RunmeshUsers_TraceEndwV2", "provider = \"provider_v\", eventname = \"eventname_v\", async = \"async\", traceid = \"traceid_v\", rc = -2147467259, tags = \"tags_v\""},
};

// The writers' calls with the values above, one per tracepoint that has a writer.
#define ZOK_TP_ARG_VALUE_STR(n) , #n "_v"
// Same value as a quoted text; the difference shows only in the output, where `jobids = jobids_v`
// has no quotes around it.
#define ZOK_TP_ARG_VALUE_BARE(n) , #n "_v"
// The argument is the text `async`, not the field's name with "_v", and the rows expect it back as
// `async = "async"`.
#define ZOK_TP_ARG_VALUE_BOOL(n) , "async"
// As a signed 32-bit number this is -2147467259. A reader that took the same bytes as unsigned
// would print 2147500037, so the rows also check signedness.
#define ZOK_TP_ARG_VALUE_I32(n) , static_cast<int>(E_FAIL)
// All 32 bits are set, so a reader that treated the field as signed would print -1 instead of
// 4294967295.
#define ZOK_TP_ARG_VALUE_U32(n) , 4294967295u
// All 64 bits are set, which exposes both a signed read and a read narrowed to 32 bits.
#define ZOK_TP_ARG_VALUE_U64(n) , 18446744073709551615ull
// Takes a place in the writer's arguments and eight bytes in the payload, but no row's text
// mentions it. The 7 is checked by offset in the bare field test.
#define ZOK_TP_ARG_VALUE_HIDDEN_U64(n) , 7ul
#define ZOK_TP_ARG_VALUE_F64(n) , 2.5
// Chosen because 0.1 has no exact binary form: widened to double before printing it would come out
// as 0.10000000149011612, while the row expects 0.1.
#define ZOK_TP_ARG_VALUE_F32(n) , 0.1f
// Expands to nothing, not even a comma, because a constant is not a writer parameter. With fields
// `message` and a constant `version`, the call is just `(w, "message_v")`.
#define ZOK_TP_ARG_VALUE_CONST(n, v)
// A macro is not expanded again inside its own expansion, so two macros take turns: A handles one
// parenthesised field and leaves B's name in front of the next one, and B does the reverse. The
// two empty `_END` macros exist for the name left over after the last field. Each value macro
// brings its own leading comma, since `w` already stands first in the call.
#define ZOK_TP_EACH_VALUE_A(kind, ...) ZOK_TP_ARG_VALUE_##kind(__VA_ARGS__) ZOK_TP_EACH_VALUE_B
#define ZOK_TP_EACH_VALUE_B(kind, ...) ZOK_TP_ARG_VALUE_##kind(__VA_ARGS__) ZOK_TP_EACH_VALUE_A
#define ZOK_TP_EACH_VALUE_A_END
#define ZOK_TP_EACH_VALUE_B_END

using Write = bool (*)(BinaryWriter&);
// Builds a map from "provider:event" to a function that calls that tracepoint's writer with the
// fixed values. A key listed twice would overwrite its first entry and leave the map one short,
// which the size check of 93 in the round-trip test would catch.
std::map<std::string, Write> writers()
{
    std::map<std::string, Write> all;
// The lambda captures nothing, so it converts to the plain function pointer `Write`. `provider ":"
// event` is joined by the compiler as adjacent string literals, so both must be literals in the
// list.
#define ZOK_TP_CALL(stem, provider, event, level, emitter, fields)                                               \
    all[provider ":" event] = [](BinaryWriter& w) { return stem##_WriteBinary(w ZOK_TP_EACH(VALUE, fields)); };
// Tracepoints without a writer add no entry. That is why the map holds 93 keys while the table has
// 94 rows.
#define ZOK_TP_NONE(stem, provider, event, fields)
    ZOK_TRACEPOINT_LIST(ZOK_TP_CALL, ZOK_TP_NONE)
#undef ZOK_TP_CALL
#undef ZOK_TP_NONE
    return all;
}

// Runs one writer on a fresh buffer and returns the bytes it wrote.
Binary payloadOf(Write write)
{
    BinaryWriter w(64);
    // `EXPECT_TRUE` and not `ASSERT_TRUE`, because the fatal form returns without a value and so
    // compiles only in a function returning void.
    EXPECT_TRUE(write(w));
    return w.CreateBinary(true);
}

// Looks a tracepoint up by name, as opposed to calling its `_ReadString` directly. Each call makes
// its own reader, so reading starts at the first byte and a payload can be rendered repeatedly.
std::string render(std::string const& key, Binary const& payload)
{
    auto const colon = key.find(':');
    BinaryReader reader(payload);
    return GetStringFromBinaryEvent(key.substr(0, colon), key.substr(colon + 1), reader);
}

// Turns raw bytes back into a `Binary`, used for payloads that were cut or extended by hand. The
// length is passed explicitly, so zero bytes inside the string, which length prefixes are full of,
// are kept. The extra one keeps the requested size above zero for an empty string.
Binary bytes(std::string const& s)
{
    BinaryWriter w(s.size() + 1);
    w.WriteBytes(s.data(), s.size());
    return w.CreateBinary(true);
}

// The naming rule: each "_"-separated word capitalised, the rest lower case, joined.
std::string words(std::string const& text)
{
    std::string out;
    // True at the beginning and after each underscore. `trace_endW_v2` becomes `TraceEndwV2`: the
    // capital W is lowered because it is inside a word, and the digit passes through unchanged.
    bool start = true;
    for (char c : text) {
        if (c == '_') {
            start = true;
            continue;
        }
        // The cast to `unsigned char` is needed because `toupper` and `tolower` are undefined for
        // negative values other than EOF, and plain `char` may be signed.
        out += start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                     : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        start = false;
    }
    return out;
}

} // namespace

// For each row, writes the payload, renders it through the registry and compares the text, then
// repeats with the payload one byte short and three bytes too long.
TEST(Tracepoints, EveryTracepointRoundTripsThroughTheRegistry)
{
    auto const all = writers();
    ASSERT_EQ(std::size(kRows), 94u);
    ASSERT_EQ(all.size(), 93u);
    for (Row const& row : kRows) {
        // Adds the key to failure messages, since the assertions in this loop are the same for all
        // rows.
        SCOPED_TRACE(row.key);
        std::string const key = row.key;
        Binary payload;
        // This tracepoint has no writer, so its payload is put together by hand from the one text
        // it stores. The `version = 1` in the expected output comes from the reader and not from
        // the payload.
        if (key == "runmesh_zok:DEFAULT") {
            BinaryWriter w(32);
            w.WriteString("message_v");
            payload = w.CreateBinary(true);
        } else {
            // Stops the test with the row's key in the message if no writer exists; without it
            // `at` would throw.
            ASSERT_EQ(all.count(key), 1u);
            payload = payloadOf(all.at(key));
        }
        EXPECT_EQ(render(key, payload), row.text);

        // One byte short fails as a whole; extra bytes are not read.
        std::string raw(payload.GetData(), payload.GetSize());
        // For `error_zok` the payload is a 4-byte length and the 9 bytes of `message_v`, 13 in
        // all. Cut to 12, the prefix still promises 9 bytes but 8 are left, and the result must be
        // empty, with no partly printed fields.
        EXPECT_EQ(render(key, bytes(raw.substr(0, raw.size() - 1))), "");
        EXPECT_EQ(render(key, bytes(raw + "\x01\x02\x03")), row.text);
    }
}

// Compares the catalogue with the table in both directions: the sizes are equal and each catalogue
// key must be in the table. It then checks that the naming rule, the reader map and the field
// labels agree with each other.
TEST(Tracepoints, CatalogueKeysLevelsAndStems)
{
    auto const tracepoints = catalogue();
    ASSERT_EQ(tracepoints.size(), 94u);
    ASSERT_EQ(readStringMap_.size(), 94u);
    // Holds pointers into `kRows`, which has static lifetime, so they stay valid for the whole
    // test.
    std::map<std::string, Row const*> rows;
    for (Row const& row : kRows)
        rows[row.key] = &row;
    std::set<ReadString> readers;
    std::map<std::string, int> perProvider;
    for (Tracepoint const& t : tracepoints) {
        std::string const key = std::string(t.provider) + ":" + t.event;
        SCOPED_TRACE(key);
        // Must come before the `rows[key]` uses below: for an unknown key `operator[]` would
        // insert a null pointer, which would then be dereferenced.
        ASSERT_EQ(rows.count(key), 1u);
        EXPECT_EQ(t.level, rows[key]->level);
        // Wrapping one side in `std::string` makes this a comparison of characters and not of
        // addresses.
        EXPECT_EQ(t.stem, std::string(rows[key]->stem));
        // Derives the stem a second time from the names alone. `runmesh_pxn` and `trace_IOs` give
        // `RunmeshPxn_TraceIos`; since `words` drops underscores, the only one left separates
        // provider from event.
        EXPECT_EQ(t.stem, words(t.provider) + "_" + words(t.event));
        EXPECT_EQ(readStringMap_.at(key), t.reader);
        // Compares two booleans, so it fails both when another tracepoint lacks an emitter and
        // when this one has gained one.
        EXPECT_EQ(t.emitter == nullptr, key == "runmesh_zok:DEFAULT");
        readers.insert(t.reader);
        ++perProvider[t.provider];
        // The labels that the text readers print: a constant's carries its value as "{}" prints it.
        for (Field const& f : t.fields) {
            // Labels start with the separator even for a tracepoint's first field, although the
            // finished texts in the table do not begin with it. For a constant the value is part
            // of the label, so `version` with value 1 has the label ", version = 1".
            std::string const label = std::string(", ") + f.name + " = ";
            EXPECT_EQ(f.label, f.kind == FieldKind::Const ? label + std::to_string(f.constant) : label) << f.name;
        }
    }
    // The set holds function pointers, so 94 distinct entries mean that no two tracepoints share a
    // reader.
    EXPECT_EQ(readers.size(), 94u);
    // The six counts add up to 94, so a tracepoint moved to another provider is noticed even when
    // the total stays the same.
    EXPECT_EQ(perProvider, (std::map<std::string, int>{{"runmesh_pxn", 13},
                                                       {"runmesh_pxn_graph", 2},
                                                       {"runmesh_pxn_queuing", 9},
                                                       {"runmesh_zok", 48},
                                                       {"runmesh_elasc", 8},
                                                       {"runmesh_users", 14}}));
}

// Names must match exactly in case and length, and a failed lookup must leave the reader where it
// was.
TEST(Tracepoints, KeysAreCaseSensitiveAndWhole)
{
    // A valid `trace_IOs` payload, shown to render just below. If the lookup ignored case,
    // `trace_ios` would therefore print this text and not an empty one.
    Binary const payload = payloadOf([](BinaryWriter& w) {
        return RunmeshPxn_TraceIos_WriteBinary(w, "e", "t", "p");
    });
    EXPECT_EQ(render("runmesh_pxn:trace_IOs", payload), "eventname = \"e\", traceid = \"t\", paramValue = \"p\"");
    struct Case {
        char const* provider;
        char const* event;
    };
    // Covers wrong case in the event, wrong case in the provider, either or both parts empty, and
    // a provider with a trailing space, so names must not be trimmed either.
    Case const misses[] = {{"runmesh_pxn", "trace_ios"}, {"runmesh_users", "trace_endw_v2"},
                           {"Runmesh_pxn", "trace_IOs"}, {"", "trace_IOs"},
                           {"runmesh_pxn", ""},         {"runmesh_pxn ", "trace_IOs"},
                           {"", ""}};
    for (Case const& c : misses) {
        BinaryReader reader(payload);
        EXPECT_EQ(GetStringFromBinaryEvent(c.provider, c.event, reader), "") << c.provider << ":" << c.event;
        // An empty result alone could also come from a reader that started and then failed.
        // Position 0 shows that no byte was consumed.
        EXPECT_EQ(reader.Tell(), 0u);
    }
    EXPECT_EQ(readStringMap_.count("runmesh_users:trace_endW_v2"), 1u);
    EXPECT_EQ(readStringMap_.count("runmesh_zok:DEFAULT"), 1u);
}

// Checks both halves separately: the payload stores the text's bytes unchanged behind a 4-byte
// length, and escaping happens when the text is read.
TEST(Tracepoints, TextFieldsAreEscapedAndCopied)
{
    struct Case {
        char const* label;
        char const* value;
        char const* printed;
    };
    Case const cases[] = {
        {"null", nullptr, "\"\""},
        {"empty", "", "\"\""},
        {"quote backslash line feed", "a\"b\\c\nd", "\"a\\\"b\\\\c\\nd\""},
        {"escape byte", "\x1b[0m", "\"\\u001b[0m\""},
        {"controls", "\x01\x1f\b\f\r\t", "\"\\u0001\\u001f\\b\\f\\r\\t\""},
        {"0x7f and UTF-8 unchanged", "\x7f\xc3\xa9", "\"\x7f\xc3\xa9\""},
    };
    for (Case const& c : cases) {
        BinaryWriter w(16);
        ASSERT_TRUE(RunmeshZok_ErrorZok_WriteBinary(w, c.value));
        Binary const payload = w.CreateBinary(true);
        // Null and empty are stored alike, as a zero length in four bytes, so a reader cannot tell
        // them apart. Null needs its own branch because comparing a `std::string` with a null
        // pointer is undefined.
        if (!c.value || !*c.value)
            EXPECT_EQ(std::string(payload.GetData(), payload.GetSize()), std::string(4, '\0')) << c.label;
        else
            EXPECT_EQ(std::string(payload.GetData() + 4, payload.GetSize() - 4), c.value) << c.label;
        BinaryReader reader(payload);
        EXPECT_EQ(RunmeshZok_ErrorZok_ReadString(reader), std::string("message = ") + c.printed + ", version = 1")
            << c.label;
    }
}

TEST(Tracepoints, BareFieldKeepsQuotesAndEscapesOnlyControls)
{
    BinaryWriter w(64);
    // The first text is 13 bytes: 11 for the array, one line feed and one backslash. The quote in
    // `reason` shows that the ordinary rule still applies to the other text in the same record.
    ASSERT_TRUE(RunmeshPxnQueuing_UserExitV1_WriteBinary(w, "[\"j1\",\"j2\"]\n\\", 7, 0, "o\"k"));
    Binary const payload = w.CreateBinary(true);
    // jobids (4 + 13), the u64 at 17, rc at 25, reason at 29.
    ASSERT_EQ(payload.GetSize(), 20u + 13u + 3u);
    uint64_t hidden = 0;
    // Copied with `memcpy` because offset 17 is not aligned for a 64-bit read.
    std::memcpy(&hidden, payload.GetData() + 17, 8);
    EXPECT_EQ(hidden, 7u);
    BinaryReader reader(payload);
    EXPECT_EQ(RunmeshPxnQueuing_UserExitV1_ReadString(reader),
              "jobids = [\"j1\",\"j2\"]\\u000a\\, rc = 0, reason = \"o\\\"k\"");
    // jobids followed by only 4 more bytes.
    std::string raw(payload.GetData(), 17 + 4);
    // The 21 bytes kept include only half of the hidden number. The reader must still fail, which
    // shows that it reads the value past even though it never prints it.
    EXPECT_EQ(render("runmesh_pxn_queuing:user_exit_v1", bytes(raw)), "");
}

// Prints the fewest digits that identify the value, for doubles and floats separately, and then
// checks integers at the ends of their ranges.
TEST(Tracepoints, NumbersPrintInTheirShortestForm)
{
    // Uses the profiler tracepoint because it carries a double; the other texts are empty and `rc`
    // is 0, so only the number varies in the output.
    auto f64 = [](double v) {
        BinaryWriter w(64);
        RunmeshPxn_Profiler_WriteBinary(w, "", "", "", v, 0);
        return w.CreateBinary(true);
    };
    // Uses the metric tracepoint because its value is stored as a 4-byte float.
    auto f32 = [](float v) {
        BinaryWriter w(64);
        RunmeshUsers_MetricV1_WriteBinary(w, "", "", "", "", v, "", "", "");
        return w.CreateBinary(true);
    };
    double const inf = std::numeric_limits<double>::infinity();
    struct Number {
        char const* label;
        double value;
        char const* text;
    };
    // Fixes where the notation changes: 1e15 is written out in full but 1e16 is not, and 0.0001
    // stays decimal while 1e-5 becomes `1e-05`, with at least two exponent digits. Whole numbers
    // have no ".0", and negative zero keeps its sign. Comparing texts also lets nan be tested,
    // which is never equal to itself.
    Number const numbers[] = {
        {"0.5", 0.5, "0.5"},       {"3", 3.0, "3"},          {"1e20", 1e20, "1e+20"},
        {"1e16", 1e16, "1e+16"},   {"1e15", 1e15, "1000000000000000"},
        {"1e-4", 1e-4, "0.0001"},  {"1e-5", 1e-5, "1e-05"},  {"nan", std::nan(""), "nan"},
        {"inf", inf, "inf"},       {"-inf", -inf, "-inf"},   {"-0", -0.0, "-0"},
        {"0.1", 0.1, "0.1"},       {"max", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {"1/3", 1.0 / 3, "0.3333333333333333"},
    };
    for (Number const& n : numbers) {
        BinaryReader reader(f64(n.value));
        EXPECT_EQ(RunmeshPxn_Profiler_ReadString(reader),
                  std::string("class = \"\", object = \"\", filepath = \"\", elapsed_time_ms = ") + n.text +
                      ", rc = 0, version = 1")
            << n.label;
    }
    struct Single {
        char const* label;
        float value;
        char const* text;
    };
    // A third needs 8 digits as a float but 16 as a double. Printing the float after widening
    // would give 0.3333333432674408, so this row fails if the float path goes through double
    // formatting.
    Single const singles[] = {{"0.1", 0.1f, "0.1"}, {"100", 100.0f, "100"}, {"1/3", 1.0f / 3, "0.33333334"},
                              {"-0", -0.0f, "-0"}, {"nan", std::nanf(""), "nan"}};
    for (Single const& s : singles) {
        BinaryReader reader(f32(s.value));
        EXPECT_EQ(RunmeshUsers_MetricV1_ReadString(reader),
                  std::string("provider = \"\", category = \"\", set = \"\", name = \"\", value = ") + s.text +
                      ", unit = \"\", period = \"\", tags = \"\"")
            << s.label;
    }
    struct Integer {
        char const* label;
        Binary payload;
        // Each case brings its own reader function, so one loop can check signed 32-bit, unsigned
        // 32-bit and unsigned 64-bit fields from three different payload layouts.
        ReadString read;
        char const* text;
    };
    // The fixed 200 after `rc` shows that the reader took exactly the bytes of the first number,
    // since a wrong width would garble the second.
    auto rc = [](int v) {
        BinaryWriter w(16);
        RunmeshZok_CasSessionResponseSecretV1_WriteBinary(w, v, 200);
        return w.CreateBinary(true);
    };
    // Varies `from_port` and keeps `to_port` at 0, so a mix-up of the two ports would be visible.
    auto port = [](unsigned v) {
        BinaryWriter w(16);
        RunmeshZok_HypervisorLinkFailedV2_WriteBinary(w, "a", v, "b", 0, "");
        return w.CreateBinary(true);
    };
    // The text `hyp` follows the number, so reading fewer than eight bytes would also break the
    // field behind it.
    auto index = [](unsigned long long v) {
        BinaryWriter w(16);
        RunmeshZok_SelectResolvedV2_WriteBinary(w, "p", "i", v, "h");
        return w.CreateBinary(true);
    };
    Integer const integers[] = {
        {"E_FAIL", rc(static_cast<int>(E_FAIL)), RunmeshZok_CasSessionResponseSecretV1_ReadString, "rc = -2147467259, http_code = 200"},
        {"-1", rc(-1), RunmeshZok_CasSessionResponseSecretV1_ReadString, "rc = -1, http_code = 200"},
        {"i32 min", rc(std::numeric_limits<int>::min()), RunmeshZok_CasSessionResponseSecretV1_ReadString, "rc = -2147483648, http_code = 200"},
        {"i32 max", rc(std::numeric_limits<int>::max()), RunmeshZok_CasSessionResponseSecretV1_ReadString, "rc = 2147483647, http_code = 200"},
        {"u32 max", port(4294967295u), RunmeshZok_HypervisorLinkFailedV2_ReadString,
         "from_host = \"a\", from_port = 4294967295, to_host = \"b\", to_port = 0, message = \"\""},
        {"u64 max", index(18446744073709551615ull), RunmeshZok_SelectResolvedV2_ReadString,
         "pool = \"p\", id = \"i\", index = 18446744073709551615, hyp = \"h\""},
        {"u64 0", index(0), RunmeshZok_SelectResolvedV2_ReadString, "pool = \"p\", id = \"i\", index = 0, hyp = \"h\""},
    };
    for (Integer const& i : integers) {
        BinaryReader reader(i.payload);
        EXPECT_EQ(i.read(reader), i.text) << i.label;
    }
}

// The writer starts with 16 bytes and must hold 5004, the text and its length prefix. It therefore
// has to grow, and the reader must not cut the text at some fixed buffer size.
TEST(Tracepoints, LongTextsComeBackWhole)
{
    std::string const message(5000, 'x');
    BinaryWriter w(16);
    ASSERT_TRUE(RunmeshElasc_CallIV1_WriteBinary(w, message.c_str()));
    BinaryReader reader(w.CreateBinary(true));
    EXPECT_EQ(RunmeshElasc_CallIV1_ReadString(reader), "message = \"" + message + "\"");
}

// Fixes the byte layout itself, which a write and read pair alone would not notice if both sides
// changed together.
TEST(Tracepoints, MetricPayloadLayout)
{
    BinaryWriter w(64);
    // The texts have lengths 1, 2, 1, 3, 1, 0 and 2. Seven prefixes of 4 bytes and the 4-byte
    // value make 32, and the 10 text bytes bring the payload to 42; the null text still costs its
    // prefix.
    ASSERT_TRUE(RunmeshUsers_MetricV1_WriteBinary(w, "p", "cc", "s", "nnn", 100.0f, "u", nullptr, "{}"));
    Binary const payload = w.CreateBinary(true);
    // 32 + the seven texts' lengths; the value at 16 + L1 + L2 + L3 + L4.
    ASSERT_EQ(payload.GetSize(), 32u + 1 + 2 + 1 + 3 + 1 + 0 + 2);
    float value = 0;
    // Four prefixes (16) and the lengths 1 + 2 + 1 + 3 (7) put the value at offset 23, which is
    // unaligned, hence the copy.
    std::memcpy(&value, payload.GetData() + 16 + 7, 4);
    EXPECT_EQ(value, 100.0f);
    // Cut inside the value.
    std::string raw(payload.GetData(), 16 + 7 + 3);
    // 26 bytes keep the first four texts complete and three of the value's four bytes. The texts
    // that could be read must not be returned on their own.
    EXPECT_EQ(render("runmesh_users:metric_v1", bytes(raw)), "");
}

// Renders the 93 payloads that have writers from four threads, 50 rounds each, which makes 18600
// lookups in the shared registry.
TEST(Tracepoints, ConcurrentLookupsGiveTheSameTexts)
{
    auto const all = writers();
    std::vector<std::pair<std::string, Binary>> payloads;
    for (auto const& [key, write] : all)
        payloads.emplace_back(key, payloadOf(write));
    // Filled on the main thread before any other starts, so the threads only read both vectors and
    // no reallocation can happen under them. It also means that each key has been looked up once
    // by then.
    std::vector<std::string> expected;
    for (auto const& [key, payload] : payloads)
        expected.push_back(render(key, payload));
    std::vector<std::thread> threads;
    // Threads count differences here and leave the single assertion to the main thread. It is
    // atomic because all four may increment it at the same time.
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int round = 0; round < 50; ++round)
                for (std::size_t i = 0; i < payloads.size(); ++i)
                    if (render(payloads[i].first, payloads[i].second) != expected[i])
                        ++mismatches;
        });
    // All threads must be joined before the count is read and before the locals they captured by
    // reference go away. Destroying a `std::thread` that is still joinable would also end the
    // program.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(mismatches.load(), 0);
}
