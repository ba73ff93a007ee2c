import mitt from 'mitt'

export type NotificationType = 'success' | 'error' | 'warning' | 'info'
export interface NotificationAction {
  label: string
  onClick: () => void
}
export interface NotificationMessage {
  type?: NotificationType
  message: string
  action?: NotificationAction
  /** Milliseconds; absent means 4000, 0 or less keeps the message until dismissed. */
  duration?: number
}

type Events = { notify: NotificationMessage }

/** One bus for the whole page; the snackbar of the root layout listens to it. */
export const notificationBus = mitt<Events>()

export function useNotification() {
  const send = (type: NotificationType) => (message: string, action?: NotificationAction) =>
    notificationBus.emit('notify', action ? { type, message, action } : { type, message })
  return {
    notify(message: string | NotificationMessage) {
      notificationBus.emit('notify', typeof message === 'string' ? { message } : message)
    },
    success: send('success'),
    error: send('error'),
    warning: send('warning'),
    info: send('info'),
    emitter: notificationBus,
  }
}
