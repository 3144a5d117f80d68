// The tracepoint catalogue, the one source of every emitter, payload writer and text reader
// and of the reader registry. Used by ZOKLoggerLib.h/.cpp and ZOKTracepoints.h/.cpp, which
// expand it with their own meanings of the field macros.
//
// X(stem, provider, event, level, emitter, fields): a tracepoint with an emitter.
// R(stem, provider, event, fields): a tracepoint with a text reader only.
// fields, in payload order, with no separator between them:
//   ZOK_TP_STR(name)         length-prefixed text, printed quoted and escaped
//   ZOK_TP_BARE(name)        length-prefixed text, printed as it is (control bytes escaped)
//   ZOK_TP_BOOL(name)        emitter's bool, written as the text "async" or "sync"
//   ZOK_TP_I32, ZOK_TP_U32, ZOK_TP_U64, ZOK_TP_F64, ZOK_TP_F32(name)   little-endian numbers
//   ZOK_TP_HIDDEN_U64(name)  u64 read and never printed (the emitter takes an unsigned long)
//   ZOK_TP_CONST(name, n)    not in the payload; printed as n at its place
// The stem is the key by the naming rule (words capitalised, joined); a test checks it.
// Each field macro makes a tuple (KIND, name...), so that fields is a sequence that
// ZOK_TP_EACH walks with one of the modes defined below.
#pragma once

// Describes each tracepoint once and lets the preprocessor derive the emitter's parameters, its
// call of the payload writer, the writer's parameters and body, and the reader's field table. A
// field macro yields just a tuple such as (STR, message); ZOK_TP_EACH walks the tuples and calls
// for each the macro named by mode and kind. Writer and reader agree because both come from the
// same row, so a new order or kind changes the payload on both sides together. The expansions use
// writer, putText, putScalar and FieldKind, which must be known wherever they are placed.
#define ZOK_TP_STR(n) (STR, n)
// The payload bytes are made as for STR, since putText writes both; the reader's kind is what
// differs. In user_exit_v1 it lets the jobids text appear without added quotes.
#define ZOK_TP_BARE(n) (BARE, n)
// The one kind whose emitter and writer take different types: a bool goes in and a text goes on to
// the payload. The start and end events of runmesh_users use it for async.
#define ZOK_TP_BOOL(n) (BOOL, n)
#define ZOK_TP_I32(n) (I32, n)
#define ZOK_TP_U32(n) (U32, n)
// Not interchangeable with I32, even under the same field name: index is a U64 in
// select_resolved_v2 and an I32 in trace_info_select_resolved_v1, so it takes 8 bytes in one
// payload and 4 in the other.
#define ZOK_TP_U64(n) (U64, n)
// The reader has to step over these 8 bytes, or it would take the following fields from the wrong
// place: in user_exit_v1, count lies between jobids and rc.
#define ZOK_TP_HIDDEN_U64(n) (HIDDEN_U64, n)
#define ZOK_TP_F64(n) (F64, n)
// A kind of its own because the value of metric_v1 is passed and stored as a float; declared as
// F64 it would take 8 payload bytes instead of 4.
#define ZOK_TP_F32(n) (F32, n)
// The only tuple with three elements, which is why the steps below take a kind and then a variable
// rest. It expands to nothing in the parameter, argument and writing modes. In trace_start of
// runmesh_users the version is printed between async and traceid, although those two are
// neighbours in the payload.
#define ZOK_TP_CONST(n, v) (CONST, n, v)

// clang-format off
#define ZOK_TRACEPOINT_LIST(X, R) \
    X(RunmeshZok_HypervisorinfoAdd, "runmesh_zok", "hypervisorinfo_add", 6, zokHypervisorInfoAdd, ZOK_TP_STR(message) ZOK_TP_CONST(version, 1)) \
    X(RunmeshZok_HypervisorinfoRemove, "runmesh_zok", "hypervisorinfo_remove", 6, zokHypervisorInfoRemove, ZOK_TP_STR(message) ZOK_TP_CONST(version, 1)) \
    X(RunmeshZok_HypervisorCommand, "runmesh_zok", "hypervisor_command", 6, zokHypervisorCommand, ZOK_TP_STR(message) ZOK_TP_CONST(version, 1)) \
    X(RunmeshZok_HypervisorCreationV2, "runmesh_zok", "hypervisor_creation_v2", 6, zokHypervisorCreation_v2, ZOK_TP_STR(message) ZOK_TP_I32(build_rev)) \
    X(RunmeshZok_HypervisorDestruction, "runmesh_zok", "hypervisor_destruction", 6, zokHypervisorDestruction, ZOK_TP_STR(message) ZOK_TP_CONST(version, 1)) \
    X(RunmeshZok_HypervisorFreezeV1, "runmesh_zok", "hypervisor_freeze_v1", 6, zokHypervisorFreeze_v1, ZOK_TP_STR(message)) \
    X(RunmeshZok_HypervisorUnfreezeV1, "runmesh_zok", "hypervisor_unfreeze_v1", 6, zokHypervisorUnfreeze_v1, ZOK_TP_STR(message)) \
    X(RunmeshZok_StoreCreation, "runmesh_zok", "store_creation", 6, zokStoreCreation, ZOK_TP_STR(message) ZOK_TP_CONST(version, 1)) \
    X(RunmeshZok_AuthenticationRequest, "runmesh_zok", "authentication_request", 6, zokAuthenticationRequest, ZOK_TP_STR(message) ZOK_TP_CONST(version, 1)) \
    X(RunmeshZok_AuthenticationSucceeded, "runmesh_zok", "authentication_succeeded", 6, zokAuthenticationSucceeded, ZOK_TP_STR(message) ZOK_TP_CONST(version, 1)) \
    X(RunmeshZok_AuthenticationRejected, "runmesh_zok", "authentication_rejected", 4, zokAuthenticationRejected, ZOK_TP_STR(message) ZOK_TP_CONST(version, 1)) \
    X(RunmeshZok_CasSessionRequestTransientV1, "runmesh_zok", "cas_session_request_transient_v1", 6, zokCASSessionRequestByTransientEvent, ZOK_TP_STR(keyfort_url) ZOK_TP_STR(key) ZOK_TP_STR(referer)) \
    X(RunmeshZok_CasSessionRequestSecretV1, "runmesh_zok", "cas_session_request_secret_v1", 6, zokCASSessionRequestBySecretEvent, ZOK_TP_STR(keyfort_url) ZOK_TP_STR(key) ZOK_TP_STR(referer)) \
    X(RunmeshZok_CasSessionRequestCookieV1, "runmesh_zok", "cas_session_request_cookie_v1", 6, zokCASSessionRequestByCookieEvent, ZOK_TP_STR(keyfort_url) ZOK_TP_STR(key) ZOK_TP_STR(referer)) \
    X(RunmeshZok_CasSessionRequestPasswordV1, "runmesh_zok", "cas_session_request_password_v1", 6, zokCASSessionRequestByPasswordEvent, ZOK_TP_STR(keyfort_url) ZOK_TP_STR(key) ZOK_TP_STR(referer)) \
    X(RunmeshZok_CasSessionResponseTransientV1, "runmesh_zok", "cas_session_response_transient_v1", 6, zokCASSessionResponseByTransientEvent, ZOK_TP_I32(rc) ZOK_TP_I32(http_code)) \
    X(RunmeshZok_CasSessionResponseSecretV1, "runmesh_zok", "cas_session_response_secret_v1", 6, zokCASSessionResponseBySecretEvent, ZOK_TP_I32(rc) ZOK_TP_I32(http_code)) \
    X(RunmeshZok_CasSessionResponseCookieV1, "runmesh_zok", "cas_session_response_cookie_v1", 6, zokCASSessionResponseByCookieEvent, ZOK_TP_I32(rc) ZOK_TP_I32(http_code)) \
    X(RunmeshZok_CasSessionResponsePasswordV1, "runmesh_zok", "cas_session_response_password_v1", 6, zokCASSessionResponseByPasswordEvent, ZOK_TP_I32(rc) ZOK_TP_I32(http_code)) \
    X(RunmeshZok_AuthRequestUrlFromRegistryV1, "runmesh_zok", "auth_request_url_from_registry_v1", 6, zokAuthRequestUrlFromRegistry, ZOK_TP_STR(tenant) ZOK_TP_STR(service)) \
    X(RunmeshZok_AuthUrlRetrievedFromRegistryV1, "runmesh_zok", "auth_url_retrieved_from_registry_v1", 6, zokAuthUrlRetrievedFromRegistry, ZOK_TP_STR(tenant) ZOK_TP_STR(service) ZOK_TP_STR(url)) \
    X(RunmeshZok_AuthErrorFromRegistryV1, "runmesh_zok", "auth_error_from_registry_v1", 3, zokAuthErrorFromRegistry, ZOK_TP_STR(tenant) ZOK_TP_STR(service) ZOK_TP_I32(http_rc) ZOK_TP_STR(error_message)) \
    X(RunmeshZok_AuthNoResponseFromRegistryV1, "runmesh_zok", "auth_no_response_from_registry_v1", 3, zokAuthNoResponseFromRegistry, ZOK_TP_STR(tenant) ZOK_TP_STR(service) ZOK_TP_I32(vexhttpclient_rc)) \
    X(RunmeshZok_ErrorZok, "runmesh_zok", "error_zok", 3, zokError, ZOK_TP_STR(message) ZOK_TP_CONST(version, 1)) \
    R(RunmeshZok_Default, "runmesh_zok", "DEFAULT", ZOK_TP_STR(message) ZOK_TP_CONST(version, 1)) \
    X(RunmeshZok_ProcessStartV2, "runmesh_zok", "process_start_v2", 6, zokProcessStart_v2, ZOK_TP_STR(executable) ZOK_TP_I32(pid_child) ZOK_TP_STR(redirect_file) ZOK_TP_I32(flags) ZOK_TP_I32(is_boxed)) \
    X(RunmeshZok_ProcessEnd, "runmesh_zok", "process_end", 6, zokProcessEnd, ZOK_TP_STR(message) ZOK_TP_I32(pid_child) ZOK_TP_CONST(version, 1)) \
    X(RunmeshZok_NodeAutoscaled, "runmesh_zok", "node_autoscaled", 6, zokNodeAutoscaled, ZOK_TP_STR(message) ZOK_TP_I32(index) ZOK_TP_CONST(version, 1)) \
    X(RunmeshZok_NodeCreation, "runmesh_zok", "node_creation", 6, zokNodeCreation, ZOK_TP_STR(message) ZOK_TP_I32(index) ZOK_TP_CONST(version, 1)) \
    X(RunmeshZok_NodeDestruction, "runmesh_zok", "node_destruction", 6, zokNodeDestruction, ZOK_TP_STR(message) ZOK_TP_I32(index) ZOK_TP_CONST(version, 1)) \
    X(RunmeshZok_SelectRequestV1, "runmesh_zok", "select_request_v1", 6, zokSelectRequest_v1, ZOK_TP_STR(pool) ZOK_TP_STR(id)) \
    X(RunmeshZok_SelectPendingV1, "runmesh_zok", "select_pending_v1", 6, zokSelectPending_v1, ZOK_TP_STR(pool) ZOK_TP_STR(id)) \
    X(RunmeshZok_SelectResolvedV2, "runmesh_zok", "select_resolved_v2", 6, zokSelectResolved_v2, ZOK_TP_STR(pool) ZOK_TP_STR(id) ZOK_TP_U64(index) ZOK_TP_STR(hyp)) \
    X(RunmeshZok_SelectUnresolvedV1, "runmesh_zok", "select_unresolved_v1", 4, zokSelectUnresolved_v1, ZOK_TP_STR(pool) ZOK_TP_STR(id) ZOK_TP_STR(reason)) \
    X(RunmeshZok_CloseidRequestV1, "runmesh_zok", "closeid_request_v1", 6, zokCloseIdRequest_v1, ZOK_TP_STR(pool) ZOK_TP_STR(id)) \
    X(RunmeshZok_CloseidForwardV1, "runmesh_zok", "closeid_forward_v1", 6, zokCloseIdForward_v1, ZOK_TP_STR(pool) ZOK_TP_STR(id)) \
    X(RunmeshZok_CloseidResolvedV1, "runmesh_zok", "closeid_resolved_v1", 6, zokCloseIdResolved_v1, ZOK_TP_STR(pool) ZOK_TP_STR(id) ZOK_TP_I32(is_closed)) \
    X(RunmeshZok_TraceStartSelectRequestV1, "runmesh_zok", "trace_start_select_request_v1", 6, selectTraceStart, ZOK_TP_STR(traceid) ZOK_TP_STR(parent_traceid) ZOK_TP_STR(previous_traceid) ZOK_TP_STR(poolname) ZOK_TP_STR(uniquename)) \
    X(RunmeshZok_TraceInfoSelectResolvedV1, "runmesh_zok", "trace_info_select_resolved_v1", 6, selectTraceInfoResolved, ZOK_TP_STR(traceid) ZOK_TP_STR(poolname) ZOK_TP_STR(uniquename) ZOK_TP_STR(hypervisorid) ZOK_TP_I32(index)) \
    X(RunmeshZok_TraceInfoSelectPendingV1, "runmesh_zok", "trace_info_select_pending_v1", 6, selectTraceInfoPending, ZOK_TP_STR(traceid) ZOK_TP_STR(poolname) ZOK_TP_STR(uniquename)) \
    X(RunmeshZok_TraceWarningSelectUnresolvedV1, "runmesh_zok", "trace_warning_select_unresolved_v1", 4, selectTraceWarning, ZOK_TP_STR(traceid) ZOK_TP_STR(poolname) ZOK_TP_STR(uniquename) ZOK_TP_STR(reason)) \
    X(RunmeshZok_TraceEndSelectRequestV1, "runmesh_zok", "trace_end_select_request_v1", 6, selectTraceEnd, ZOK_TP_STR(traceid) ZOK_TP_I32(rc)) \
    X(RunmeshZok_Subscribe, "runmesh_zok", "subscribe", 6, zokSubscribe, ZOK_TP_STR(traceid) ZOK_TP_STR(parent_traceid) ZOK_TP_STR(previous_traceid) ZOK_TP_STR(pool)) \
    X(RunmeshZok_Unsubscribe, "runmesh_zok", "unsubscribe", 6, zokUnsubscribe, ZOK_TP_STR(traceid) ZOK_TP_STR(parent_traceid) ZOK_TP_STR(previous_traceid) ZOK_TP_STR(pool)) \
    X(RunmeshZok_HypervisorLinkRequestV2, "runmesh_zok", "hypervisor_link_request_v2", 6, zokHypervisorLinkRequest_v2, ZOK_TP_STR(from_host) ZOK_TP_U32(from_port) ZOK_TP_STR(to_host) ZOK_TP_U32(to_port) ZOK_TP_STR(message)) \
    X(RunmeshZok_HypervisorLinkRepairRequest, "runmesh_zok", "hypervisor_link_repair_request", 6, zokHypervisorLinkRepairRequest, ZOK_TP_STR(from_host) ZOK_TP_U32(from_port) ZOK_TP_STR(to_host) ZOK_TP_U32(to_port) ZOK_TP_STR(message)) \
    X(RunmeshZok_HypervisorLinkSucceededV2, "runmesh_zok", "hypervisor_link_succeeded_v2", 6, zokHypervisorLinkSucceeded_v2, ZOK_TP_STR(from_host) ZOK_TP_U32(from_port) ZOK_TP_STR(to_host) ZOK_TP_U32(to_port) ZOK_TP_STR(message)) \
    X(RunmeshZok_HypervisorLinkFailedV2, "runmesh_zok", "hypervisor_link_failed_v2", 4, zokHypervisorLinkFailed_v2, ZOK_TP_STR(from_host) ZOK_TP_U32(from_port) ZOK_TP_STR(to_host) ZOK_TP_U32(to_port) ZOK_TP_STR(message)) \
    X(RunmeshPxn_Profiler, "runmesh_pxn", "profiler", 14, pxnProfiler, ZOK_TP_STR(class) ZOK_TP_STR(object) ZOK_TP_STR(filepath) ZOK_TP_F64(elapsed_time_ms) ZOK_TP_I32(rc) ZOK_TP_CONST(version, 1)) \
    X(RunmeshPxn_TraceStartV1, "runmesh_pxn", "trace_start_v1", 6, pxnTraceStart, ZOK_TP_STR(eventname) ZOK_TP_STR(traceid) ZOK_TP_STR(parent_traceid) ZOK_TP_STR(previous_traceid) ZOK_TP_STR(name) ZOK_TP_I32(callable_version)) \
    X(RunmeshPxn_TraceStartV2, "runmesh_pxn", "trace_start_v2", 6, pxnTraceStart_v2, ZOK_TP_STR(eventname) ZOK_TP_STR(traceid) ZOK_TP_STR(parent_traceid) ZOK_TP_STR(previous_traceid) ZOK_TP_STR(name) ZOK_TP_I32(callable_version) ZOK_TP_STR(pxnpool) ZOK_TP_STR(zokpool) ZOK_TP_STR(tenant) ZOK_TP_STR(user)) \
    X(RunmeshPxn_TraceIos, "runmesh_pxn", "trace_IOs", 6, pxnTraceIOs, ZOK_TP_STR(eventname) ZOK_TP_STR(traceid) ZOK_TP_STR(paramValue)) \
    X(RunmeshPxn_Error, "runmesh_pxn", "error", 3, pxnError, ZOK_TP_STR(type) ZOK_TP_STR(message) ZOK_TP_I32(rc) ZOK_TP_CONST(version, 1)) \
    X(RunmeshPxn_Info, "runmesh_pxn", "info", 6, pxnInfo, ZOK_TP_STR(type) ZOK_TP_STR(message) ZOK_TP_I32(rc) ZOK_TP_CONST(version, 1)) \
    X(RunmeshPxn_TraceCriticalV1, "runmesh_pxn", "trace_critical_v1", 2, pxnTraceCritical, ZOK_TP_STR(eventname) ZOK_TP_STR(traceid) ZOK_TP_STR(message)) \
    X(RunmeshPxn_TraceErrorV1, "runmesh_pxn", "trace_error_v1", 3, pxnTraceError, ZOK_TP_STR(eventname) ZOK_TP_STR(traceid) ZOK_TP_STR(message)) \
    X(RunmeshPxn_TraceWarningV1, "runmesh_pxn", "trace_warning_v1", 4, pxnTraceWarning, ZOK_TP_STR(eventname) ZOK_TP_STR(traceid) ZOK_TP_STR(message)) \
    X(RunmeshPxn_TraceInfoV1, "runmesh_pxn", "trace_info_v1", 6, pxnTraceInfo, ZOK_TP_STR(eventname) ZOK_TP_STR(traceid) ZOK_TP_STR(message)) \
    X(RunmeshPxn_TraceDebugV1, "runmesh_pxn", "trace_debug_v1", 14, pxnTraceDebug, ZOK_TP_STR(eventname) ZOK_TP_STR(traceid) ZOK_TP_STR(message)) \
    X(RunmeshPxn_TraceEndV1, "runmesh_pxn", "trace_end_v1", 6, pxnTraceEnd, ZOK_TP_STR(eventname) ZOK_TP_STR(traceid) ZOK_TP_I32(rc)) \
    X(RunmeshPxn_TraceEndwV1, "runmesh_pxn", "trace_endW_v1", 4, pxnTraceEndWarning, ZOK_TP_STR(eventname) ZOK_TP_STR(traceid) ZOK_TP_I32(rc)) \
    X(RunmeshPxnGraph_TraceStart, "runmesh_pxn_graph", "trace_start", 6, pxnGraphTraceStart, ZOK_TP_STR(traceid) ZOK_TP_STR(parent_traceid) ZOK_TP_STR(previous_traceid) ZOK_TP_STR(eventname) ZOK_TP_STR(displayname) ZOK_TP_STR(id) ZOK_TP_STR(port)) \
    X(RunmeshPxnGraph_TraceEnd, "runmesh_pxn_graph", "trace_end", 6, pxnGraphTraceEnd, ZOK_TP_STR(traceid) ZOK_TP_STR(eventname) ZOK_TP_STR(port) ZOK_TP_I32(rc)) \
    X(RunmeshPxnQueuing_JobFetchV1, "runmesh_pxn_queuing", "job_fetch_v1", 6, pxnQueuingJobFetch, ZOK_TP_STR(jobid) ZOK_TP_STR(pxnpool) ZOK_TP_STR(name) ZOK_TP_I32(callable_version) ZOK_TP_STR(tenant)) \
    X(RunmeshPxnQueuing_JobRunV1, "runmesh_pxn_queuing", "job_run_v1", 6, pxnQueuingJobRun, ZOK_TP_STR(jobid) ZOK_TP_STR(nodeid)) \
    X(RunmeshPxnQueuing_JobAnswerV1, "runmesh_pxn_queuing", "job_answer_v1", 6, pxnQueuingJobAnswer, ZOK_TP_STR(jobid) ZOK_TP_I32(rc) ZOK_TP_STR(reason)) \
    X(RunmeshPxnQueuing_JobAnswerwV1, "runmesh_pxn_queuing", "job_answerW_v1", 4, pxnQueuingJobAnswerWarning, ZOK_TP_STR(jobid) ZOK_TP_I32(rc) ZOK_TP_STR(reason)) \
    X(RunmeshPxnQueuing_JobExceptionV1, "runmesh_pxn_queuing", "job_exception_v1", 4, pxnQueuingJobException, ZOK_TP_STR(jobid) ZOK_TP_I32(rc) ZOK_TP_STR(reason)) \
    X(RunmeshPxnQueuing_UserExitV1, "runmesh_pxn_queuing", "user_exit_v1", 6, pxnQueuingUserExit, ZOK_TP_BARE(jobids) ZOK_TP_HIDDEN_U64(count) ZOK_TP_I32(rc) ZOK_TP_STR(reason)) \
    X(RunmeshPxnQueuing_ErrorV1, "runmesh_pxn_queuing", "error_v1", 3, pxnQueuingError, ZOK_TP_STR(reason) ZOK_TP_STR(stacktrace)) \
    X(RunmeshPxnQueuing_TenantPriorityPenaltyUpV1, "runmesh_pxn_queuing", "tenant_priority_penalty_up_v1", 6, pxnQueuingTenantPriorityPenaltyUp, ZOK_TP_STR(tenant) ZOK_TP_I32(priority_level)) \
    X(RunmeshPxnQueuing_TenantPriorityPenaltyDownV1, "runmesh_pxn_queuing", "tenant_priority_penalty_down_v1", 6, pxnQueuingTenantPriorityPenaltyDown, ZOK_TP_STR(tenant) ZOK_TP_I32(priority_level)) \
    X(RunmeshElasc_InvalidConfV1, "runmesh_elasc", "invalid_conf_v1", 3, elascInvalidConfError, ZOK_TP_STR(message)) \
    X(RunmeshElasc_InvalidUseV1, "runmesh_elasc", "invalid_use_v1", 3, elascInvalidUseError, ZOK_TP_STR(message)) \
    X(RunmeshElasc_InvalidArgsV1, "runmesh_elasc", "invalid_args_v1", 3, elascInvalidArgsError, ZOK_TP_STR(message)) \
    X(RunmeshElasc_InitV1, "runmesh_elasc", "init_v1", 3, elascInitError, ZOK_TP_STR(message)) \
    X(RunmeshElasc_CallEV1, "runmesh_elasc", "call_e_v1", 3, elascCallError, ZOK_TP_STR(message)) \
    X(RunmeshElasc_CallJavaEV1, "runmesh_elasc", "call_java_e_v1", 3, elascCallJavaError, ZOK_TP_STR(message)) \
    X(RunmeshElasc_CallIV1, "runmesh_elasc", "call_i_v1", 6, elascCallInfo, ZOK_TP_STR(message)) \
    X(RunmeshElasc_CallJavaIV1, "runmesh_elasc", "call_java_i_v1", 6, elascCallJavaInfo, ZOK_TP_STR(message)) \
    X(RunmeshUsers_CriticalV2, "runmesh_users", "critical_v2", 2, usrCritical_v2, ZOK_TP_STR(provider) ZOK_TP_STR(eventname) ZOK_TP_CONST(version, 2) ZOK_TP_STR(message) ZOK_TP_STR(tags)) \
    X(RunmeshUsers_ErrorV2, "runmesh_users", "error_v2", 3, usrError_v2, ZOK_TP_STR(provider) ZOK_TP_STR(eventname) ZOK_TP_CONST(version, 2) ZOK_TP_STR(message) ZOK_TP_STR(tags)) \
    X(RunmeshUsers_WarningV2, "runmesh_users", "warning_v2", 4, usrWarning_v2, ZOK_TP_STR(provider) ZOK_TP_STR(eventname) ZOK_TP_CONST(version, 2) ZOK_TP_STR(message) ZOK_TP_STR(tags)) \
    X(RunmeshUsers_InfoV2, "runmesh_users", "info_v2", 6, usrInfo_v2, ZOK_TP_STR(provider) ZOK_TP_STR(eventname) ZOK_TP_CONST(version, 2) ZOK_TP_STR(message) ZOK_TP_STR(tags)) \
    X(RunmeshUsers_DebugV2, "runmesh_users", "debug_v2", 14, usrDebug_v2, ZOK_TP_STR(provider) ZOK_TP_STR(eventname) ZOK_TP_CONST(version, 2) ZOK_TP_STR(message) ZOK_TP_STR(tags)) \
    X(RunmeshUsers_TraceStart, "runmesh_users", "trace_start", 6, usrTraceStart, ZOK_TP_STR(provider) ZOK_TP_STR(eventname) ZOK_TP_BOOL(async) ZOK_TP_CONST(version, 1) ZOK_TP_STR(traceid) ZOK_TP_STR(parent_traceid) ZOK_TP_STR(previous_traceid) ZOK_TP_STR(tags)) \
    X(RunmeshUsers_TraceCriticalV1, "runmesh_users", "trace_critical_v1", 2, usrTraceCritical, ZOK_TP_STR(provider) ZOK_TP_STR(eventname) ZOK_TP_STR(traceid) ZOK_TP_STR(message) ZOK_TP_STR(tags)) \
    X(RunmeshUsers_TraceErrorV1, "runmesh_users", "trace_error_v1", 3, usrTraceError, ZOK_TP_STR(provider) ZOK_TP_STR(eventname) ZOK_TP_STR(traceid) ZOK_TP_STR(message) ZOK_TP_STR(tags)) \
    X(RunmeshUsers_TraceWarningV1, "runmesh_users", "trace_warning_v1", 4, usrTraceWarning, ZOK_TP_STR(provider) ZOK_TP_STR(eventname) ZOK_TP_STR(traceid) ZOK_TP_STR(message) ZOK_TP_STR(tags)) \
    X(RunmeshUsers_TraceInfoV1, "runmesh_users", "trace_info_v1", 6, usrTraceInfo, ZOK_TP_STR(provider) ZOK_TP_STR(eventname) ZOK_TP_STR(traceid) ZOK_TP_STR(message) ZOK_TP_STR(tags)) \
    X(RunmeshUsers_TraceDebugV1, "runmesh_users", "trace_debug_v1", 14, usrTraceDebug, ZOK_TP_STR(provider) ZOK_TP_STR(eventname) ZOK_TP_STR(traceid) ZOK_TP_STR(message) ZOK_TP_STR(tags)) \
    X(RunmeshUsers_MetricV1, "runmesh_users", "metric_v1", 6, runmeshMetricInfo_v1, ZOK_TP_STR(provider) ZOK_TP_STR(category) ZOK_TP_STR(set) ZOK_TP_STR(name) ZOK_TP_F32(value) ZOK_TP_STR(unit) ZOK_TP_STR(period) ZOK_TP_STR(tags)) \
    X(RunmeshUsers_TraceEndV2, "runmesh_users", "trace_end_v2", 6, usrTraceEnd_v2, ZOK_TP_STR(provider) ZOK_TP_STR(eventname) ZOK_TP_BOOL(async) ZOK_TP_STR(traceid) ZOK_TP_I32(rc) ZOK_TP_STR(tags)) \
    X(RunmeshUsers_TraceEndwV2, "runmesh_users", "trace_endW_v2", 4, usrTraceEndWarning_v2, ZOK_TP_STR(provider) ZOK_TP_STR(eventname) ZOK_TP_BOOL(async) ZOK_TP_STR(traceid) ZOK_TP_I32(rc) ZOK_TP_STR(tags))
// clang-format on

// ZOK_TP_EACH(MODE, fields) expands ZOK_TP_<MODE>_<KIND>(name...) for each field in order.
#define ZOK_TP_EACH(MODE, seq) ZOK_TP_EACH_END(ZOK_TP_EACH_##MODE##_A seq)
// Hands its arguments on once, so that the walk is fully expanded before the next macro pastes.
// Pasting here would join _END to the closing parenthesis of the last tuple, which makes no valid
// token.
#define ZOK_TP_EACH_END(...) ZOK_TP_EACH_END_(__VA_ARGS__)
// The paste touches only the last token the walk leaves, the name of the step that found no
// further tuple. After (STR, message) (I32, build_rev) in PARAM mode this is ZOK_TP_EACH_PARAM_A;
// it becomes ZOK_TP_EACH_PARAM_A_END, which is empty. The variable arguments let the commas
// produced by the modes pass through.
#define ZOK_TP_EACH_END_(...) __VA_ARGS__##_END
// Each mode has two alternating steps, so that the walk never calls a macro inside itself.
#define ZOK_TP_EACH_PARAM_A(kind, ...) ZOK_TP_PARAM_##kind(__VA_ARGS__) ZOK_TP_EACH_PARAM_B
// Hands back to A, so the steps run A, B, A along the row. A walk over one or three fields leaves
// B at its end and one over two or four leaves A, hence an empty _END macro for both.
#define ZOK_TP_EACH_PARAM_B(kind, ...) ZOK_TP_PARAM_##kind(__VA_ARGS__) ZOK_TP_EACH_PARAM_A
#define ZOK_TP_EACH_PARAM_A_END
#define ZOK_TP_EACH_PARAM_B_END
// A walk apart from PARAM, because the emitter and the writer differ in the type of a BOOL. A
// further mode needs the same set: two steps, their two _END macros and one macro for each kind
// that the rows use.
#define ZOK_TP_EACH_EPARAM_A(kind, ...) ZOK_TP_EPARAM_##kind(__VA_ARGS__) ZOK_TP_EACH_EPARAM_B
#define ZOK_TP_EACH_EPARAM_B(kind, ...) ZOK_TP_EPARAM_##kind(__VA_ARGS__) ZOK_TP_EACH_EPARAM_A
#define ZOK_TP_EACH_EPARAM_A_END
#define ZOK_TP_EACH_EPARAM_B_END
// Fields come out in row order, so the arguments meet the writer's parameters by position:
// hypervisor_creation_v2 gives , message_ , build_rev_ with the leading comma kept.
#define ZOK_TP_EACH_ARG_A(kind, ...) ZOK_TP_ARG_##kind(__VA_ARGS__) ZOK_TP_EACH_ARG_B
#define ZOK_TP_EACH_ARG_B(kind, ...) ZOK_TP_ARG_##kind(__VA_ARGS__) ZOK_TP_EACH_ARG_A
#define ZOK_TP_EACH_ARG_A_END
#define ZOK_TP_EACH_ARG_B_END
// For hypervisor_creation_v2 the walk gives && putText(writer, message_) && putScalar(writer,
// build_rev_). The operands are evaluated from left to right, so the payload follows the row, and
// the first put that yields false keeps the later ones from running.
#define ZOK_TP_EACH_PUT_A(kind, ...) ZOK_TP_PUT_##kind(__VA_ARGS__) ZOK_TP_EACH_PUT_B
#define ZOK_TP_EACH_PUT_B(kind, ...) ZOK_TP_PUT_##kind(__VA_ARGS__) ZOK_TP_EACH_PUT_A
#define ZOK_TP_EACH_PUT_A_END
#define ZOK_TP_EACH_PUT_B_END
// Each tuple becomes one braced entry with its own trailing comma, so the result can stand in an
// initialiser list as it is. The order of the entries is the order in which the reader has to take
// the payload.
#define ZOK_TP_EACH_FIELD_A(kind, ...) ZOK_TP_FIELD_##kind(__VA_ARGS__) ZOK_TP_EACH_FIELD_B
#define ZOK_TP_EACH_FIELD_B(kind, ...) ZOK_TP_FIELD_##kind(__VA_ARGS__) ZOK_TP_EACH_FIELD_A
#define ZOK_TP_EACH_FIELD_A_END
#define ZOK_TP_EACH_FIELD_B_END

// PARAM: the payload writer's parameters, each after a comma.
#define ZOK_TP_PARAM_STR(n) , char const* n##_
// As in the other kinds, an underscore is pasted to the name, so that a field named by a keyword
// still makes a valid parameter: the profiler's class becomes class_.
#define ZOK_TP_PARAM_BARE(n) , char const* n##_
// A text and not a bool, because the emitter has already turned the flag into its word when it
// calls the writer.
#define ZOK_TP_PARAM_BOOL(n) , char const* n##_
#define ZOK_TP_PARAM_I32(n) , int n##_
#define ZOK_TP_PARAM_U32(n) , unsigned int n##_
#define ZOK_TP_PARAM_U64(n) , unsigned long long n##_
// The width of unsigned long depends on the platform, 4 bytes on some and 8 on others; the payload
// does not inherit this, as the writer casts the value before putting it.
#define ZOK_TP_PARAM_HIDDEN_U64(n) , unsigned long n##_
#define ZOK_TP_PARAM_F64(n) , double n##_
#define ZOK_TP_PARAM_F32(n) , float n##_
// Empty with its comma, so a constant takes no place in the list: the fields of hypervisorinfo_add
// give the parameter message_ alone, though the row also has a version.
#define ZOK_TP_PARAM_CONST(n, v)
// EPARAM: the emitter's parameters (a bool stays a bool).
#define ZOK_TP_EPARAM_STR ZOK_TP_PARAM_STR
// An alias without parameters of its own: the step writes it before a parenthesised name, and once
// it is replaced, the PARAM macro takes that name. Changing a PARAM type thus changes the
// emitter's type too.
#define ZOK_TP_EPARAM_BARE ZOK_TP_PARAM_BARE
// Written out instead of aliased, since the caller passes a real bool here while the PARAM form is
// a text.
#define ZOK_TP_EPARAM_BOOL(n) , bool n##_
#define ZOK_TP_EPARAM_I32 ZOK_TP_PARAM_I32
#define ZOK_TP_EPARAM_U32 ZOK_TP_PARAM_U32
#define ZOK_TP_EPARAM_U64 ZOK_TP_PARAM_U64
#define ZOK_TP_EPARAM_HIDDEN_U64 ZOK_TP_PARAM_HIDDEN_U64
#define ZOK_TP_EPARAM_F64 ZOK_TP_PARAM_F64
#define ZOK_TP_EPARAM_F32 ZOK_TP_PARAM_F32
// Aliased like the rest, so a constant stays absent from the emitter's parameters as long as it is
// absent from the writer's.
#define ZOK_TP_EPARAM_CONST ZOK_TP_PARAM_CONST
// ARG: the emitter's arguments to its writer.
#define ZOK_TP_ARG_STR(n) , n##_
// The leading comma needs an argument before it in the call where the walk is placed.
#define ZOK_TP_ARG_BARE(n) , n##_
// Both words are string literals, so the pointer handed to the writer stays valid however long it
// is used.
#define ZOK_TP_ARG_BOOL(n) , (n##_ ? "async" : "sync")
#define ZOK_TP_ARG_I32(n) , n##_
#define ZOK_TP_ARG_U32(n) , n##_
#define ZOK_TP_ARG_U64(n) , n##_
// Passed on like a visible number: hiding concerns the printed text alone, and the payload does
// hold the value.
#define ZOK_TP_ARG_HIDDEN_U64(n) , n##_
#define ZOK_TP_ARG_F64(n) , n##_
#define ZOK_TP_ARG_F32(n) , n##_
// Has to stay empty together with the PARAM form, or the call would pass more arguments than the
// writer has parameters.
#define ZOK_TP_ARG_CONST(n, v)
// PUT: the writer's body, one conjunct per payload field.
#define ZOK_TP_PUT_STR(n) && putText(writer, n##_)
// The leading && needs an operand before it in the expression where the walk is placed.
#define ZOK_TP_PUT_BARE(n) && putText(writer, n##_)
#define ZOK_TP_PUT_BOOL(n) && putText(writer, n##_)
// The value goes in with its parameter's type, so the type in PARAM and the kind in FIELD have to
// change together, or the reader would take a different number of bytes or another meaning from
// them.
#define ZOK_TP_PUT_I32(n) && putScalar(writer, n##_)
#define ZOK_TP_PUT_U32(n) && putScalar(writer, n##_)
// unsigned long long and uint64_t can be distinct types of equal width; the cast hands putScalar
// the fixed-width one.
#define ZOK_TP_PUT_U64(n) && putScalar(writer, static_cast<uint64_t>(n##_))
// Here the cast also settles the size: where unsigned long has 4 bytes, a count of 3 is widened to
// the 8 bytes that a u64 field occupies.
#define ZOK_TP_PUT_HIDDEN_U64(n) && putScalar(writer, static_cast<uint64_t>(n##_))
#define ZOK_TP_PUT_F64(n) && putScalar(writer, n##_)
#define ZOK_TP_PUT_F32(n) && putScalar(writer, n##_)
// Adds no operand, so the puts on either side follow each other directly: in trace_start of
// runmesh_users, async_ is followed at once by traceid_.
#define ZOK_TP_PUT_CONST(n, v)
// FIELD: the reader's description of each field, printed and not.
#define ZOK_TP_FIELD_STR(n) {FieldKind::Str, #n, 0, ", " #n " = "},
// An entry holds the kind, the field's name, a number used for constants and the label that goes
// before the value. The adjacent literals are joined by the compiler, so jobids gives ", jobids =
// ".
#define ZOK_TP_FIELD_BARE(n) {FieldKind::Bare, #n, 0, ", " #n " = "},
// Described as Str because the payload holds a word by then; nothing in the reader's table shows
// that the emitter took a bool.
#define ZOK_TP_FIELD_BOOL(n) {FieldKind::Str, #n, 0, ", " #n " = "},
#define ZOK_TP_FIELD_I32(n) {FieldKind::I32, #n, 0, ", " #n " = "},
// The kind fixes how the 4 bytes are understood: with all bits set they are 4294967295 as U32 and
// -1 as I32, so it has to match the signedness of the writer's parameter.
#define ZOK_TP_FIELD_U32(n) {FieldKind::U32, #n, 0, ", " #n " = "},
#define ZOK_TP_FIELD_U64(n) {FieldKind::U64, #n, 0, ", " #n " = "},
// Carries a label just to keep the shape of the other entries. The entry itself cannot be left
// out, since it is what tells the reader that 8 bytes lie here.
#define ZOK_TP_FIELD_HIDDEN_U64(n) {FieldKind::Hidden64, #n, 0, ", " #n " = "},
#define ZOK_TP_FIELD_F64(n) {FieldKind::F64, #n, 0, ", " #n " = "},
#define ZOK_TP_FIELD_F32(n) {FieldKind::F32, #n, 0, ", " #n " = "},
// The value is used twice, as the number in the third place and, through #v, as part of the label.
// ZOK_TP_CONST(version, 2) gives ", version = 2", a complete text that needs nothing from the
// payload.
#define ZOK_TP_FIELD_CONST(n, v) {FieldKind::Const, #n, v, ", " #n " = " #v},

// The parameter list without its leading comma.
#define ZOK_TP_TAIL(...) ZOK_TP_TAIL_(__VA_ARGS__)
// A walk in PARAM mode starts with a comma, so first is empty and drops out: , char const*
// message_ , int build_rev_ becomes char const* message_ , int build_rev_ and fits a list with
// nothing before it. Given an unexpanded walk directly, this macro would take all of it as first
// and leave nothing, so the outer macro expands it beforehand.
#define ZOK_TP_TAIL_(first, ...) __VA_ARGS__
