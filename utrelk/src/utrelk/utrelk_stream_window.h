#pragma once
// The stream protocol engine: procedural functions over one control block that the caller owns
// and serialises. Sequence numbers count segments (each data segment, SYN and FIN takes one).
// The engine reaches its surroundings only through the functions of utrelk_stream_platform.h.
#include <stdbool.h>

#include "utrelk/src/utrelk/utrelk_stream_types.h"

// Life cycle and events.
UTRELK_API void utrelk_stream_init_data_structure(trelk_stream_s* block);
UTRELK_API void trelk_stream_tcb_open(trelk_stream_s* block);
// `sack` is never null: count 0 when the packet carried no SACK record.
UTRELK_API void trelk_stream_tcb_event(trelk_stream_s* block, const trelk_win_info* window,
                                       const uint8_t* data, uint32_t length,
                                       const trelk_stream_sack_data* sack);
UTRELK_API void trelk_stream_tcb_check_xmit(trelk_stream_s* block, bool timedEvent, bool forceAck);
UTRELK_API void trelk_stream_tcb_update_next_event(trelk_stream_s* block, trelk_clock_stamp* stamp);
UTRELK_API bool trelk_stream_tcb_close(trelk_stream_s* block);
UTRELK_API bool trelk_stream_tcb_force_close(trelk_stream_s* block);
UTRELK_API void trelk_stream_tcb_on_connection_closed(trelk_stream_s* block);
UTRELK_API void trelk_stream_tcb_on_connection_released(trelk_stream_s* block);
UTRELK_API void trelk_stream_tcb_release(trelk_stream_s* block);
UTRELK_API void utrelk_stream_release(trelk_stream_s* block);

UTRELK_API bool trelk_stream_tcb_is_open(const trelk_stream_tcb* tcb);
UTRELK_API bool trelk_stream_tcb_is_writeable(const trelk_stream_tcb* tcb);
UTRELK_API const char* trelk_stream_tcb_state_name(const trelk_stream_tcb* tcb);
UTRELK_API bool trelk_stream_tcb_is_closed(const trelk_stream_s* block);
UTRELK_API const char* trelk_stream_state_name(const trelk_stream_s* block);

// WINDOW codec. A failed decode leaves the fields it did not reach as the caller had them.
UTRELK_API_NODISCARD bool trelk_stream_read_window(const uint8_t* bytes, uint16_t length,
                                                   trelk_win_info* window);
// `out` has room for TRELK_WIN_MAX_LENGTH bytes.
UTRELK_API_NODISCARD bool trelk_stream_encode_window(const trelk_win_info* window, uint8_t* out,
                                                     uint16_t* length);
UTRELK_API void trelk_stream_make_rst_response_window(const trelk_win_info* received,
                                                      trelk_win_info* reply);
// The WINDOW bytes plus the 4-byte payload header.
UTRELK_API uint16_t trelk_stream_window_payload_length(const trelk_win_info* window);

// Steps of opening and of answering a SYN.
UTRELK_API void trelk_init_stream_state_initiator(trelk_stream_s* block);
UTRELK_API void trelk_limit_stream_config(trelk_stream_tcb* tcb, const trelk_win_info* syn);
UTRELK_API void trelk_limit_stream_config_syn_ack(trelk_stream_s* block, const trelk_win_info* synAck);
UTRELK_API void trelk_init_stream_tcb_state(trelk_stream_tcb* tcb, const trelk_win_info* syn,
                                            trelk_stream_s* block);

// Data path.
UTRELK_API size_t trelk_stream_tcb_write(trelk_stream_s* block, const uint8_t* data, size_t length);
UTRELK_API uint16_t trelk_stream_tcb_can_write(trelk_stream_s* block);
UTRELK_API void trelk_stream_check_new_data_xmit(trelk_stream_s* block);
UTRELK_API_NODISCARD bool send_data_packet(trelk_stream_s* block, uint32_t seq, const uint8_t* data,
                                           uint16_t length, uint16_t nRetrans, uint32_t index);
UTRELK_API void handle_data(trelk_stream_s* block, const trelk_win_info* window, const uint8_t* data,
                            uint32_t length, const trelk_stream_sack_data* sack);
UTRELK_API size_t trelk_stream_tcb_read(trelk_stream_s* block, const uint8_t** data,
                                        utrelk_stream_hint* hint);
UTRELK_API bool trelk_stream_tcb_is_readable(trelk_stream_s* block);
UTRELK_API_NODISCARD bool trelk_stream_tcb_ack(trelk_stream_s* block, const uint8_t* data, size_t length);
UTRELK_API uint32_t utrelk_stream_ack_number_to_send(const trelk_stream_tcb* tcb);
UTRELK_API uint16_t utrelk_stream_advertised_window_size(const trelk_stream_tcb* tcb);

// Congestion control, retransmission, selective acknowledgement.
UTRELK_API bool handle_ack(trelk_stream_s* block, uint32_t start, uint32_t end);
UTRELK_API bool update_triple_ack(trelk_stream_s* block, uint32_t seq);
UTRELK_API void update_ack_after_packet(trelk_stream_s* block, uint32_t seq);
UTRELK_API void utrelk_stream_update_congestion_control_receive_stats(trelk_stream_s* block, uint32_t index);
UTRELK_API void utrelk_stream_congestion_control_handle_ack(trelk_stream_tcb* tcb, uint32_t index, bool isFirst);
UTRELK_API void utrelk_stream_congestion_control_timeout(trelk_stream_s* block);
UTRELK_API bool utrelk_stream_create_sack_pairs(trelk_stream_s* block, trelk_stream_sack_data* out);
UTRELK_API void utrelk_stream_congestion_control_init(trelk_stream_tcb* tcb);
UTRELK_API void utrelk_stream_secondary_data_structure_init(trelk_stream_s* block);
UTRELK_API void utrelk_stream_congestion_control_adjust_ssthresh_after_triple_ack(trelk_stream_tcb* tcb);
UTRELK_API void utrelk_stream_mark_all_xmit_buffers_as_timed_out(trelk_stream_tcb* tcb);
UTRELK_API bool utrelk_stream_congestion_control_can_send(const trelk_stream_tcb* tcb);
UTRELK_API uint32_t utrelk_stream_not_sent_segments(const trelk_stream_tcb* tcb);
UTRELK_API bool use_slow_start(const trelk_stream_tcb* tcb);
UTRELK_API uint16_t utrelk_cwnd_get(const uint32_t* cwnd);
UTRELK_API void utrelk_cwnd_set(uint32_t* cwnd, uint16_t segments);
UTRELK_API void utrelk_cwnd_add(uint32_t* cwnd, uint16_t segments);
UTRELK_API void utrelk_cwnd_sub_one(uint32_t* cwnd);
UTRELK_API void utrelk_cwnd_flightsize_add(uint32_t* cwnd, uint16_t flightSize);
UTRELK_API void windowStatus(const char* label, const trelk_stream_tcb* tcb);

// Statistics.
UTRELK_API void utrelk_stat_time_init(utrelk_stat_time* stat);
UTRELK_API void utrelk_stat_uint16_init(utrelk_stat_uint16* stat);
UTRELK_API void utrelk_stream_stats_observe_time(utrelk_stat_time* stat, uint32_t value);
UTRELK_API void utrelk_stream_stats_observe_uint16(utrelk_stat_uint16* stat, uint16_t value);
UTRELK_API uint16_t utrelk_stream_stats_get_time_avg(const utrelk_stat_time* stat);
UTRELK_API uint16_t utrelk_stream_stats_get_uint16_avg(const utrelk_stat_uint16* stat);
UTRELK_API uint32_t utrelk_stream_get_duration(const trelk_stream_s* block);
UTRELK_API int utrelk_stream_get_stats(trelk_stream_s* block, utrelk_stream_stats* out);
UTRELK_API void utrelk_stream_dump_state(const trelk_stream_s* block);
