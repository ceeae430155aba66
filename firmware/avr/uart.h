// USART0 at the configured baud, 8N1, with a ring buffer each way filled and emptied by its
// interrupts, so that no byte is lost while the main loop works or sleeps.
#pragma once

#include <stdint.h>

void uart_init();
// The next received byte, if any.
bool uart_read(uint8_t* byte);
bool uart_input_waiting();
// Queues the bytes for sending; waits only while the send buffer is full.
void uart_write(const uint8_t* bytes, uint8_t count);
