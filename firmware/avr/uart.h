// USART0 at the configured baud, 8N1, with a ring buffer each way filled and emptied by its
// interrupts, so that no byte is lost while the main loop works or sleeps.
#pragma once

#include <stdint.h>

void uart_init();
// The next received byte, if any; `*after_loss` tells whether bytes were lost just before it
// (an overrun of the chip's buffer, a framing error or a full ring), so that the frame it
// would complete is not to be trusted.
bool uart_read(uint8_t* byte, bool* after_loss);
// How many received bytes wait to be read.
uint8_t uart_received();
// Queues the bytes for sending; waits only while the send buffer is full.
void uart_write(const uint8_t* bytes, uint8_t count);
